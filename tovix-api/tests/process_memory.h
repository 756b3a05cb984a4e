#pragma once

// The process's own memory figures, for the tests that bound what a large
// transfer costs.

#include <fstream>
#include <string>

namespace tovix::api::test_support {

// A "Field:   N kB" line of /proc/self/status, in KiB; -1 when it is missing.
inline long status_kib(std::string const& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":"))
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Starts the peak (VmHWM) again from the present resident size.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}
