// The page's file writes under SIGKILL at random points: the file holds the
// old or the new text, and the next write of it removes what the killed
// writer left.

#include "plugins/fs/fs_plugin.h"
#include "plugins/tests/test_support.h"
#include "tests/kill_rounds/kill_rounds.h"

#include <gtest/gtest.h>

using namespace tovix;
using namespace tovix::plugins;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t s_text_size = 2 << 20;

TEST(FsWriteCrash, FilesAreWholeAndTheNextWriteRemovesLeftovers)
{
    plugins::testing::TempDir root;
    auto data = root.path() / "data" / "com.tovix";
    fs::create_directories(data);
    FixedPathResolver paths { { { BaseDirectory::AppData, data } } };
    ResourceTable resources;
    FsPlugin plugin { paths, resources };
    auto write = [&](std::uint64_t generation) {
        Json args = { { "path", "preferences.json" }, { "data", crash::generation_content(generation, s_text_size) },
            { "options", { { "baseDir", "AppData" } } } };
        return plugins::testing::call(plugin, "write_text_file", std::move(args)).has_value();
    };
    ASSERT_TRUE(write(0));
    // A temporary of a live writer (this process) is never taken.
    auto live = data / (".preferences.json." + std::to_string(::getpid()) + "-1-1.tmp");
    plugins::testing::write_text(live, "being written");
    int leftovers_seen = 0;
    int rounds_with_new_text = 0;
    crash::run_kill_rounds({ .seed = 39 }, write, [&](int round) {
        leftovers_seen += crash::file_names(data).size() > 2;
        auto text = crash::read_file(data / "preferences.json");
        ASSERT_TRUE(text);
        auto generation = crash::whole_generation(*text, s_text_size);
        ASSERT_TRUE(generation) << "the file is torn";
        rounds_with_new_text += *generation < 1000000;
        // The next write (a generation no child reaches) clears what was left.
        ASSERT_TRUE(write(1000000 + std::uint64_t(round)));
        EXPECT_EQ(crash::file_names(data), (std::vector<std::string> { live.filename().string(), "preferences.json" }));
    });
    EXPECT_GT(leftovers_seen, 0);
    EXPECT_GT(rounds_with_new_text, 0);
}

}
