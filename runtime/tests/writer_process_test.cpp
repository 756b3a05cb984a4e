/*
 * Checks that temporary file names carry the writer's process id and that a leftover counts as
 * abandoned only when that process has ended.
 */
#include "runtime/writer_process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using namespace tovix;

namespace {

// The id of a process that has ended and been reaped.
pid_t gone_process()
{
    pid_t child = ::fork();
    // Leaves by _exit so that the child does not run the exit handlers or flush the buffers it
    // inherited from the test program.
    if (child == 0)
        ::_exit(0);
    // An ended child keeps its id until it is waited for; only after this call is the process
    // really gone.
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(WriterProcess, OnlyTemporariesOfEndedWritersAreAbandoned)
{
    auto own = unique_temporary_path("/d/photo", ".part");
    EXPECT_EQ(own.parent_path(), "/d");
    EXPECT_TRUE(own.filename().string().starts_with("photo." + std::to_string(::getpid()) + "-"));
    EXPECT_NE(own, unique_temporary_path("/d/photo", ".part"));

    auto gone = std::to_string(gone_process());
    auto live = std::to_string(::getpid());
    struct Case {
        std::string name;
        std::string_view suffix;
        bool abandoned;
    };
    // Only the first name has the right suffix, a well-formed id and an ended writer. 12345678901
    // does not fit a 32-bit process id, and 0 names no single process.
    std::vector<Case> cases {
        { "photo." + gone + "-12-3.part", ".part", true },
        { own.filename().string(), ".part", false },
        { "photo." + live + "-12-3.part", ".part", false },
        { "photo." + gone + "-12-3.part", ".tmp", false },
        { "photo." + gone + "-12-3", ".part", false },
        { "photo.part", ".part", false },
        { "photo.-12-3.part", ".part", false },
        { "photo.x" + gone + "-12-3.part", ".part", false },
        { "photo.0-1-1.part", ".part", false },
        { "photo.12345678901-1-1.part", ".part", false },
        // Process 1 always exists.
        { "photo.1-1-1.part", ".part", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_abandoned_temporary(c.name, c.suffix), c.abandoned) << c.name;
}

}
