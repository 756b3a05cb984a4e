/*
 * Fills a store directory with a page and its meta without going through the installer, and
 * searches the lines LogCapture collected. The searches work on the copy that lines() returns, so
 * they compare without holding the lock.
 */
#include "test_support.h"

#include "updater/version_store.h"

#include <algorithm>

namespace tovix::updater::testing {

void install_version(fs::path const& base, HotswapMeta const& record, std::string const& dir_name)
{
    // Without dir_name, sequence 7 goes to seq-7.
    auto directory = base / (dir_name.empty() ? "seq-" + std::to_string(record.sequence) : dir_name);
    fs::create_directories(directory);
    write_file(directory / "index.html", "<p>" + record.version + "</p>");
    auto written = write_version_meta(directory, record);
    if (!written)
        ADD_FAILURE() << written.error().message();
}

std::vector<std::string> LogCapture::notable() const
{
    std::vector<std::string> result;
    for (auto const& line : lines()) {
        if (line.level == LogLevel::Error || line.level == LogLevel::Warning)
            result.push_back(line.text);
    }
    return result;
}

bool LogCapture::contains(std::string const& text) const
{
    // A match needs the whole line, not a part of it.
    auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](Line const& line) { return line.text == text; });
}

}
