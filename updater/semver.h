#pragma once

// SemVer 2.0 versions: strict parsing (three numeric parts without leading
// zeros, optional pre-release and build identifiers) and precedence, with
// build metadata compared last as a tie-break.

#include "runtime/result.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::updater {

class SemVer {
public:
    [[nodiscard]] static Result<SemVer, std::string> parse(std::string_view text);

    std::uint64_t major() const { return m_major; }
    std::uint64_t minor() const { return m_minor; }
    std::uint64_t patch() const { return m_patch; }

    std::strong_ordering operator<=>(SemVer const&) const;
    bool operator==(SemVer const& other) const { return (*this <=> other) == 0; }

private:
    SemVer() = default;

    std::uint64_t m_major { 0 };
    std::uint64_t m_minor { 0 };
    std::uint64_t m_patch { 0 };
    std::vector<std::string> m_pre;
    std::vector<std::string> m_build;
};

}
