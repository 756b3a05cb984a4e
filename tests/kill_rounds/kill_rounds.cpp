#include "tests/kill_rounds/kill_rounds.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tovix::crash {

namespace {

// A child silent this long is taken as hung and killed without waiting more.
constexpr int s_silent_child_ms = 30'000;

// One byte on the progress pipe; a full pipe does not stop the writer.
void report_progress(int fd)
{
    char byte = 1;
    (void)!::write(fd, &byte, 1);
}

// Each round's child reports on `progress` once it runs and, for a writer
// of run_kill_rounds, after each write it finished. The parent waits for the
// start, the first finished write and a drawn number (0 or 1) of further
// ones, then kills after a drawn share of the longer of the first write's
// time and the longest delay. So the kills spread over whole write cycles
// however loaded the machine is: from the fork alone, a loaded machine let
// no child get as far as a file before its kill (a new child can wait long
// for its first time slice, and every write ends in an fsync).
void run_rounds(KillRounds const& plan, std::function<void(int round, int progress)> const& start_child,
    std::function<void(int)> const& check)
{
    std::mt19937 random(plan.seed);
    std::uniform_real_distribution<double> share(0.0, 1.0);
    std::uniform_int_distribution<int> further_writes(0, 1);
    for (int round = 0; round < plan.rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(plan.seed));
        auto drawn_share = share(random);
        int further = further_writes(random);
        int progress[2];
        ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
        ::fcntl(progress[1], F_SETFL, O_NONBLOCK);
        pid_t child = ::fork();
        ASSERT_GE(child, 0) << "fork failed";
        if (child == 0) {
            ::close(progress[0]);
            report_progress(progress[1]);
            start_child(round, progress[1]);
            ::_exit(4);
        }
        ::close(progress[1]);
        // False at end of file (an exec'd writer reports only its start), and
        // for a child that reports nothing for long: it is killed all the same.
        auto next_report = [&] {
            char byte = 0;
            for (;;) {
                pollfd waiting { progress[0], POLLIN, 0 };
                auto ready = ::poll(&waiting, 1, s_silent_child_ms);
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready <= 0)
                    return false;
                auto got = ::read(progress[0], &byte, 1);
                if (got < 0 && errno == EINTR)
                    continue;
                return got == 1;
            }
        };
        std::chrono::microseconds cycle = plan.longest_delay;
        if (next_report()) {
            auto started = std::chrono::steady_clock::now();
            if (next_report()) {
                cycle = std::max(cycle, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started));
                for (int i = 0; i < further && next_report(); ++i) { }
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::int64_t(drawn_share * double(cycle.count()))));
        ::kill(child, SIGKILL);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
        ::close(progress[0]);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself: a write failed";
        check(round);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

}

void run_kill_rounds(KillRounds const& plan, std::function<bool(std::uint64_t)> write, std::function<void(int)> check)
{
    run_rounds(plan, [&](int, int progress) {
        for (std::uint64_t generation = 1;; ++generation) {
            if (!write(generation))
                ::_exit(3);
            report_progress(progress);
        }
    }, check);
}

void run_kill_rounds_exec(KillRounds const& plan, std::vector<std::string> const& argv, std::function<void(int)> check)
{
    // Everything the child needs is built before any fork: the test process
    // may have threads, and a forked child may only exec.
    std::vector<char*> args;
    for (auto const& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> inherited;
    for (char** entry = environ; *entry; ++entry) {
        if (!std::string_view(*entry).starts_with("TOVIX_KILL_ROUND="))
            inherited.emplace_back(*entry);
    }
    std::vector<std::string> rounds;
    for (int round = 0; round < plan.rounds; ++round)
        rounds.push_back("TOVIX_KILL_ROUND=" + std::to_string(round));
    std::vector<std::vector<char*>> environments(rounds.size());
    for (std::size_t round = 0; round < rounds.size(); ++round) {
        for (auto& entry : inherited)
            environments[round].push_back(entry.data());
        environments[round].push_back(rounds[round].data());
        environments[round].push_back(nullptr);
    }
    run_rounds(plan, [&](int round, int) {
        ::execve(args[0], args.data(), environments[std::size_t(round)].data());
        ::_exit(5);
    }, check);
}

std::filesystem::path this_binary()
{
    return std::filesystem::read_symlink("/proc/self/exe");
}

std::string generation_content(std::uint64_t generation, std::size_t size)
{
    std::string head = "generation " + std::to_string(generation) + "\n";
    std::string content = head.substr(0, size);
    content.reserve(size);
    // Bytes that differ between generations at every offset.
    std::uint64_t state = generation * 0x9e3779b97f4a7c15ull + 1;
    while (content.size() < size) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        content += static_cast<char>('a' + state % 26);
    }
    return content;
}

std::optional<std::uint64_t> whole_generation(std::string_view bytes, std::size_t size)
{
    constexpr std::string_view prefix = "generation ";
    if (bytes.size() != size || !bytes.starts_with(prefix))
        return std::nullopt;
    auto end = bytes.find('\n');
    if (end == std::string_view::npos)
        return std::nullopt;
    std::uint64_t generation = 0;
    for (char c : bytes.substr(prefix.size(), end - prefix.size())) {
        if (c < '0' || c > '9')
            return std::nullopt;
        generation = generation * 10 + std::uint64_t(c - '0');
    }
    if (bytes != generation_content(generation, size))
        return std::nullopt;
    return generation;
}

std::optional<std::string> read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> file_names(std::filesystem::path const& dir)
{
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}
