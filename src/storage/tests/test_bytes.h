#pragma once

// Byte strings written the way the record layouts are documented: hex bytes
// separated by spaces, with "quoted text" standing for its raw bytes.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::storage::test {

inline std::vector<uint8_t> bytes_of(std::string_view layout)
{
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < layout.size()) {
        char c = layout[i];
        if (c == ' ') {
            ++i;
        } else if (c == '"') {
            size_t end = layout.find('"', i + 1);
            if (end == std::string_view::npos)
                throw std::invalid_argument("unterminated text");
            out.insert(out.end(), layout.begin() + i + 1, layout.begin() + end);
            i = end + 1;
        } else {
            out.push_back(static_cast<uint8_t>(std::stoi(std::string(layout.substr(i, 2)), nullptr, 16)));
            i += 2;
        }
    }
    return out;
}

inline std::string hex(std::vector<uint8_t> const& bytes)
{
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}
