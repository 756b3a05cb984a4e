// The mutation runner for fuzz entry points (LLVMFuzzerTestOneInput).
// Our compilers cannot build libFuzzer targets of this code, so CI links each
// entry point with this runner and drives it on a fixed budget under ASan and
// UBSan: every seed as it is, then mutated copies. Deterministic for a given
// random seed, so a failure can be replayed.

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size);

// Present in sanitizer builds: called before a sanitizer ends the process.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

using Input = std::vector<std::uint8_t>;

constexpr std::size_t max_input = 1 << 16;

// The input being run, written out if a sanitizer stops the process, so it
// can be replayed (`runner <file>`) and added to the seed corpus.
Input const* g_current = nullptr;
std::string g_crash_file;

// Also runs from a signal handler: only calls that are safe there.
void save_current_input()
{
    if (!g_current)
        return;
    int out = ::open(g_crash_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return;
    std::size_t done = 0;
    while (done < g_current->size()) {
        ssize_t n = ::write(out, g_current->data() + done, g_current->size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(out);
    static constexpr char said[] = "the failing input is in ";
    (void)!::write(STDERR_FILENO, said, sizeof said - 1);
    (void)!::write(STDERR_FILENO, g_crash_file.c_str(), g_crash_file.size());
    (void)!::write(STDERR_FILENO, "\n", 1);
}

// An entry's own checks, and library assertions, end in abort: keep that
// input too. The default action follows once the handler returns.
void on_abort(int)
{
    save_current_input();
}

void run_one(Input const& input)
{
    g_current = &input;
    LLVMFuzzerTestOneInput(input.data(), input.size());
    g_current = nullptr;
}

// Values that sit on the edges of size and count checks.
constexpr std::uint32_t edge_values[] = { 0, 1, 2, 7, 8, 9, 15, 16, 0x7F, 0x80, 0xFF, 0x100, 0xFFFF, 0x10000,
    0x00FFFFFF, 0x01000000, 0x01000001, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF };

void mutate(Input& input, std::vector<Input> const& seeds, std::mt19937_64& random)
{
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); };
    int rounds = 1 + static_cast<int>(random() % 4);
    for (int round = 0; round < rounds; ++round) {
        switch (random() % 7) {
        case 0:
            if (!input.empty())
                input[pick(input.size())] ^= static_cast<std::uint8_t>(1u << (random() % 8));
            break;
        case 1:
            if (!input.empty())
                input[pick(input.size())] = static_cast<std::uint8_t>(random());
            break;
        case 2:
            if (input.size() >= 4) {
                std::uint32_t v = edge_values[pick(std::size(edge_values))];
                std::size_t at = pick(input.size() - 3);
                for (int k = 0; k < 4; ++k)
                    input[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
            }
            break;
        case 3: {
            std::size_t at = pick(input.size() + 1);
            std::size_t n = 1 + pick(16);
            Input bytes(n);
            for (auto& b : bytes)
                b = static_cast<std::uint8_t>(random());
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
            break;
        }
        case 4:
            if (!input.empty()) {
                std::size_t at = pick(input.size());
                std::size_t n = std::min(input.size() - at, 1 + pick(64));
                input.erase(input.begin() + static_cast<std::ptrdiff_t>(at), input.begin() + static_cast<std::ptrdiff_t>(at + n));
            }
            break;
        case 5:
            input.resize(pick(input.size() + 1));
            break;
        case 6: {
            Input const& other = seeds[pick(seeds.size())];
            if (other.empty())
                break;
            std::size_t from = pick(other.size());
            std::size_t n = std::min(other.size() - from, 1 + pick(256));
            std::size_t at = pick(input.size() + 1);
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
                other.begin() + static_cast<std::ptrdiff_t>(from + n));
            break;
        }
        }
    }
    if (input.size() > max_input)
        input.resize(max_input);
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <seed folder> [runs] [random seed] | %s <input file>\n", argv[0], argv[0]);
        return 2;
    }
    long runs = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 2000;
    std::uint64_t random_seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    char const* crash_file = std::getenv("TOVIX_FUZZ_CRASH_FILE");
    g_crash_file = crash_file ? crash_file : std::string(argv[0]) + ".crash";
    if (__sanitizer_set_death_callback)
        __sanitizer_set_death_callback(save_current_input);
    struct sigaction on_abort_action { };
    on_abort_action.sa_handler = on_abort;
    on_abort_action.sa_flags = SA_RESETHAND;
    ::sigaction(SIGABRT, &on_abort_action, nullptr);

    std::vector<Input> seeds;
    std::vector<std::filesystem::path> paths;
    if (std::filesystem::is_regular_file(argv[1])) {
        // One saved input, replayed as it is.
        std::ifstream in(argv[1], std::ios::binary);
        Input input { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
        run_one(input);
        std::printf("%s ran\n", argv[1]);
        return 0;
    }
    for (auto const& entry : std::filesystem::directory_iterator(argv[1]))
        if (entry.is_regular_file())
            paths.push_back(entry.path());
    std::ranges::sort(paths);
    for (auto const& path : paths) {
        std::ifstream in(path, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (seeds.empty()) {
        std::fprintf(stderr, "no seeds in %s\n", argv[1]);
        return 2;
    }
    for (auto const& seed : seeds)
        run_one(seed);

    std::mt19937_64 random(random_seed);
    for (long run = 0; run < runs; ++run) {
        Input input = seeds[random() % seeds.size()];
        mutate(input, seeds, random);
        run_one(input);
    }
    std::printf("%zu seeds and %ld mutated inputs ran (random seed %lu)\n", seeds.size(), runs,
        static_cast<unsigned long>(random_seed));
    return 0;
}
