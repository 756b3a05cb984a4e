/*
 * Lets a test lay out a version store by hand and look at the result. install_version and point_at
 * write below a directory such as TempDir::path(), and read_file and tree read it back. LogCapture
 * takes over the updater's log sink for as long as it lives; its destructor leaves an empty sink
 * and does not bring back an earlier one.
 */
#pragma once

// Shared test helpers: a fresh temporary directory per test, file helpers and
// a capture of the updater's log lines.

#include "updater/hotswap_log.h"
#include "updater/hotswap_meta.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovix::updater::testing {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "tovix-updater-XXXXXX").string();
        // mkdtemp fills in the X's in place, so the pattern has to be a writable string.
        if (!::mkdtemp(pattern.data()))
            std::abort();
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(m_path, ignored);
    }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

inline void write_file(fs::path const& path, std::string const& content)
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed by the end of this statement and the
    // file can be read at once.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::optional<std::string> read_file(fs::path const& path)
{
    std::ifstream stream(path, std::ios::binary);
    // Nothing means the file could not be opened; an empty file gives an empty string.
    if (!stream)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

// Everything under `root`, sorted: directories end in "/", links in " -> link".
inline std::vector<std::string> tree(fs::path const& root)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        auto relative = fs::relative(entry.path(), root).string();
        // Links are tested first because is_directory follows them, and a link to a directory
        // would be listed as a directory.
        if (entry.is_symlink())
            relative += " -> link";
        else if (entry.is_directory())
            relative += "/";
        names.push_back(relative);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline HotswapMeta meta(std::uint64_t sequence, bool confirmed, std::string version = "",
    std::string min_binary = "1.0.6")
{
    HotswapMeta record;
    // meta(7, true) describes version "1.0.6-ota.7".
    record.version = version.empty() ? "1.0.6-ota." + std::to_string(sequence) : version;
    record.sequence = sequence;
    record.min_binary_version = std::move(min_binary);
    record.confirmed = confirmed;
    return record;
}

// Makes base/seq-N holding an index.html and the meta.
void install_version(fs::path const& base, HotswapMeta const&, std::string const& dir_name = "");

inline void point_at(fs::path const& base, std::string const& value)
{
    // The value is written as given, without a newline, and need not name an installed version.
    write_file(base / "current", value);
}

// Collects the log lines of one test.
class LogCapture {
public:
    LogCapture()
    {
        set_log_sink([this](LogLevel level, std::string_view line) {
            std::lock_guard guard(m_mutex);
            m_lines.push_back({ level, std::string(line) });
        });
    }
    ~LogCapture() { set_log_sink({}); }

    struct Line {
        LogLevel level;
        std::string text;
    };

    std::vector<Line> lines() const
    {
        std::lock_guard guard(m_mutex);
        // The copy is made while the guard is held, so callers can walk it while more lines
        // arrive.
        return m_lines;
    }
    // Lines at warning level or above, the ones a reader of the log would notice.
    std::vector<std::string> notable() const;
    bool contains(std::string const& text) const;
    void clear()
    {
        std::lock_guard guard(m_mutex);
        m_lines.clear();
    }

private:
    // Mutable so that the const lines() can lock it.
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};

}
