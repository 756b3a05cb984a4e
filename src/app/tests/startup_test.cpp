// Runs the real program, and the same start-up with one step made to fail,
// and checks that each stop ends the process with status 101 and its text.

#include "tests/native/test_environment.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <keyutils.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using tovix::test_support::test_path;

// The status holds the exit code, or 128 plus the signal number when a signal ended the process;
// -1 means that no run has filled it in.
struct Outcome {
    int status { -1 };
    std::string error_output;
};

enum class Keyring {
    Usable,
    // The session keyring is revoked: nothing can be linked into it.
    Revoked,
};

// Forks, prepares the child's surroundings, replaces it with the program and collects what it
// writes to standard error until every write end of the pipe is closed. Each run gets a fresh home
// folder, so no run sees files left by another, and the folder is removed afterwards.
Outcome run_program(std::string const& program, std::vector<std::string> arguments, Keyring keyring = Keyring::Usable)
{
    char home[] = "/tmp/tovix-startup-XXXXXX";
    EXPECT_NE(mkdtemp(home), nullptr);
    int pipe_ends[2];
    EXPECT_EQ(pipe(pipe_ends), 0);
    pid_t child = fork();
    if (child == 0) {
        dup2(pipe_ends[1], STDERR_FILENO);
        close(pipe_ends[0]);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        setenv("HOME", home, 1);
        setenv("XDG_DATA_HOME", (std::string(home) + "/data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (std::string(home) + "/cache").c_str(), 1);
        // A stop must come before the window: no display is offered.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        // The child joins a new session keyring first, so the revocation below hits that one and
        // not the keyring of the test run. A keyring stays joined across execv, so the program
        // starts with it.
        keyctl_join_session_keyring(nullptr);
        if (keyring == Keyring::Revoked)
            keyctl_revoke(KEY_SPEC_SESSION_KEYRING);
        std::vector<char*> argv { const_cast<char*>(program.c_str()) };
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit leaves without running the exit handlers and
        // buffered output copied from the test process; 127 differs from the 101 the tests expect.
        _exit(127);
    }
    // The parent must drop its own write end, or read would never report the end of the output and
    // the loop below would hang.
    close(pipe_ends[1]);
    Outcome outcome;
    char buffer[4096];
    ssize_t count;
    // The pipe is drained before waitpid: a child that writes more than the pipe holds would
    // block, and a parent already waiting for it would never read.
    while ((count = read(pipe_ends[0], buffer, sizeof buffer)) > 0)
        outcome.error_output.append(buffer, size_t(count));
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // An exit with 101 gives 101; an end by signal 9 gives 137, so a crash cannot pass for a stop.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::string remove = std::string("rm -rf ") + home;
    EXPECT_EQ(system(remove.c_str()), 0);
    return outcome;
}

// The stop's line, after what the start-up may print before it.
void expect_stop(Outcome const& outcome, std::string const& line)
{
    EXPECT_EQ(outcome.status, 101) << outcome.error_output;
    EXPECT_NE(outcome.error_output.find(line + "\n"), std::string::npos) << outcome.error_output;
}

TEST(Startup, AKeyringThatCannotBeUsedStopsTheProgram)
{
    auto outcome = run_program(test_path("TOVIX_PROGRAM"), {}, Keyring::Revoked);
    expect_stop(outcome, "failed to init Linux keyring store: Key has been revoked");
}

// Both runs use a revoked keyring, so each ends by itself after the line about the extension has
// had its chance to appear.
TEST(Startup, TheVideoExtensionIsLookedForBesideTheProgram)
{
    // The build puts the built extension beside the program: it is found.
    auto const beside = run_program(test_path("TOVIX_PROGRAM"), {}, Keyring::Revoked);
    EXPECT_EQ(beside.error_output.find("[media] no video extension"), std::string::npos) << beside.error_output;

    // The same program in a folder of its own, without the extension.
    std::filesystem::path const program(test_path("TOVIX_PROGRAM"));
    // The folder is made beside the program because a hard link cannot cross file systems.
    std::string folder_template = (program.parent_path() / "startup-alone-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder_template.data()), nullptr);
    std::filesystem::path const folder(folder_template);
    std::filesystem::create_hard_link(program, folder / "tovix");
    auto const alone = run_program((folder / "tovix").c_str(), {}, Keyring::Revoked);
    std::filesystem::remove_all(folder);
    std::string const line = "[media] no video extension in " + (folder / "webkit-extensions").string() + ", video is buffered\n";
    // The line must be the very first output, ahead of the keyring's stop.
    EXPECT_TRUE(alone.error_output.starts_with(line)) << alone.error_output;
    EXPECT_EQ(alone.status, 101);
}

TEST(Startup, AContextThatCannotBeBuiltStopsTheProgram)
{
    expect_stop(run_program(test_path("TOVIX_STARTUP_PROBE"), { "thread-fails" }), "unable to create thread with 8MiB stack: Resource temporarily unavailable");
    auto failed = run_program(test_path("TOVIX_STARTUP_PROBE"), { "context-fails" });
    expect_stop(failed, "the generated context failed during creation: the asset table does not decode");
}

TEST(Startup, UnusableUpdaterSettingsStopTheProgram)
{
    std::string const missing = "failed to initialize hotswap plugin: configuration error: missing or invalid 'plugins.hotswap' in tovix.conf.json";
    std::string const key = R"("pubkey":"RWRprFgU7TF9wGOBgmHlQe1l0bSpw2LuIr2CBcvarPBJedi5g4rpZ0pG")";
    auto insecure = [](std::string endpoint) {
        return "failed to initialize hotswap plugin: insecure URL rejected: " + endpoint + " (set require_https = false to allow)";
    };
    struct Case {
        std::string mode;
        std::string line;
    };
    std::vector<Case> const cases = {
        { "hotswap-absent", missing },
        { R"(hotswap="https://updates.test/ota")", missing },
        { "hotswap=5", missing },
        { "hotswap=true", missing },
        { "hotswap=null", missing },
        { "hotswap={" + key + "}", "failed to initialize hotswap plugin: configuration error: 'endpoint' is required in plugins.hotswap config" },
        { R"(hotswap={"endpoint":"http://updates.test/ota/{{channel}}/latest.json",)" + key + "}", insecure("http://updates.test/ota/{{channel}}/latest.json") },
        { R"(hotswap={"endpoint":"HTTPS://updates.test/ota",)" + key + "}", insecure("HTTPS://updates.test/ota") },
        { R"(hotswap={"endpoint":"",)" + key + "}", insecure("") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.mode);
        expect_stop(run_program(test_path("TOVIX_STARTUP_PROBE"), { c.mode }), c.line);
    }
}

}
