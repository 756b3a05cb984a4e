#pragma once

// Kills a writer with SIGKILL at random points, round after round.
//
// Each round forks a child that calls `write(generation)` for generations
// 1, 2, 3, ... until it is killed; the parent kills it after a delay drawn
// from a generator seeded with `seed`, so a failing round can be replayed.
// Then the parent calls `check(round)` with the child gone. The child never
// returns into the test framework: it ends only by the kill (or by _exit when
// a write fails, which the round reports).
//
// Fork without exec: `write` must only use what a forked child of a
// single-threaded test may use (no threads started before the fork).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::crash {

struct KillRounds {
    int rounds { 50 };
    std::uint32_t seed { 1 };
    // The kill comes after the child's first finished write (when it reports
    // writes), at a drawn share of the longer of this and that write's time.
    std::chrono::microseconds longest_delay { std::chrono::milliseconds(40) };
};

// `write` answers false when a write failed; the round fails then.
void run_kill_rounds(KillRounds const&, std::function<bool(std::uint64_t generation)> write,
    std::function<void(int round)> check);

// The same with a writer that needs threads: each round forks and execs
// `argv` (usually this test binary, filtered to a writer test) with
// "TOVIX_KILL_ROUND" set to the round in its environment.
void run_kill_rounds_exec(KillRounds const&, std::vector<std::string> const& argv, std::function<void(int round)> check);

// The path of this test binary, for run_kill_rounds_exec.
std::filesystem::path this_binary();

// `size` bytes that name their generation in their first line and are a
// function of it throughout, so a torn or mixed file is told from a whole one.
std::string generation_content(std::uint64_t generation, std::size_t size);
// The generation of whole content of `size` bytes, or nothing for anything
// else (torn, mixed, empty).
std::optional<std::uint64_t> whole_generation(std::string_view bytes, std::size_t size);

std::optional<std::string> read_file(std::filesystem::path const&);
// The names in `dir` (not recursive), sorted.
std::vector<std::string> file_names(std::filesystem::path const& dir);

}
