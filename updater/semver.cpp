/*
 * Turns version text into three 64-bit numbers and two identifier lists, and orders two such
 * versions. Parsing cuts off the build part, then the pre-release part, and reads the three
 * numbers from what remains, so separators inside the suffixes are not taken for those of the
 * core. A failure comes back as text that names the part at fault. Comparison goes from the core
 * numbers to pre-release and then build, and stops at the first difference.
 */
#include "updater/semver.h"

#include <charconv>

namespace tovix::updater {

namespace {

bool is_digits(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

bool is_identifier_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The digit and leading-zero checks run before the conversion, so the one failure left for
// from_chars is a value above 18446744073709551615, which is what the last message says.
Result<std::uint64_t, std::string> parse_number(std::string_view text, char const* what)
{
    if (text.empty())
        return fail(std::string("empty string, expected a semver version"));
    if (!is_digits(text))
        return fail("unexpected character in " + std::string(what) + " version number");
    if (text.size() > 1 && text[0] == '0')
        return fail("invalid leading zero in " + std::string(what) + " version number");
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return fail("value of " + std::string(what) + " version number exceeds u64::MAX");
    return value;
}

// `numeric_rules` tells the two callers apart: pre-release "01" is refused, while build metadata
// "01" passes. An identifier with a letter, such as "0a", passes in both.
Result<std::vector<std::string>, std::string> parse_identifiers(std::string_view text, bool numeric_rules, char const* what)
{
    std::vector<std::string> identifiers;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches a leading, trailing or doubled dot as well as an empty list: "1.0.0-" arrives
        // here with empty text and fails.
        if (part.empty())
            return fail("empty identifier segment in " + std::string(what));
        for (char c : part) {
            if (!is_identifier_char(c))
                return fail("unexpected character in " + std::string(what));
        }
        if (numeric_rules && is_digits(part) && part.size() > 1 && part[0] == '0')
            return fail("invalid leading zero in " + std::string(what));
        identifiers.emplace_back(part);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return identifiers;
}

// Pre-release rules: numeric identifiers compare numerically and sort before
// alphanumeric ones; a shorter list that is a prefix of a longer one sorts first.
std::strong_ordering compare_identifiers(std::vector<std::string> const& a, std::vector<std::string> const& b)
{
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool a_numeric = is_digits(a[i]);
        bool b_numeric = is_digits(b[i]);
        if (a_numeric && b_numeric) {
            // Without leading zeros, a longer digit string is the larger number.
            auto a_digits = a[i].find_first_not_of('0');
            auto b_digits = b[i].find_first_not_of('0');
            // Zeros are trimmed because build identifiers may carry them: "01" and "1" both become
            // "1" and tie. An all-zero string trims to nothing and so sorts below any other
            // number.
            std::string_view a_trim = a_digits == std::string::npos ? "" : std::string_view(a[i]).substr(a_digits);
            std::string_view b_trim = b_digits == std::string::npos ? "" : std::string_view(b[i]).substr(b_digits);
            // Comparing lengths first puts "9" before "10", which a plain text comparison would
            // reverse. No conversion takes place, so the digits may exceed 64 bits.
            if (auto order = a_trim.size() <=> b_trim.size(); order != 0)
                return order;
            if (auto order = a_trim <=> b_trim; order != 0)
                return order;
            continue;
        }
        if (a_numeric != b_numeric)
            return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        if (auto order = a[i] <=> b[i]; order != 0)
            return order;
    }
    // All shared positions tied, so the longer list wins: "rc" sorts before "rc.1". For build
    // metadata this puts a version without any below one that has some.
    return a.size() <=> b.size();
}

}

Result<SemVer, std::string> SemVer::parse(std::string_view text)
{
    if (text.empty())
        return fail(std::string("empty string, expected a semver version"));
    // The plus sign is cut first because build metadata may contain a hyphen. "1.2.3-rc.1+x-y"
    // splits into build "x-y", pre-release "rc.1" and core "1.2.3"; "1.2.3+x-y" has no pre-release
    // at all.
    auto build_start = text.find('+');
    std::string_view build;
    if (build_start != std::string_view::npos) {
        build = text.substr(build_start + 1);
        text = text.substr(0, build_start);
    }
    auto pre_start = text.find('-');
    std::string_view pre;
    if (pre_start != std::string_view::npos) {
        pre = text.substr(pre_start + 1);
        text = text.substr(0, pre_start);
    }

    SemVer version;
    std::uint64_t* parts[] = { &version.m_major, &version.m_minor, &version.m_patch };
    char const* names[] = { "major", "minor", "patch" };
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.', start);
        // A missing dot means the next number is absent, hence `i + 1`: "1.2" stops at i = 1 and
        // names "patch".
        if (i < 2 && dot == std::string_view::npos)
            return fail(std::string("unexpected end of input while parsing ") + names[i + 1] + " version number");
        if (i == 2 && dot != std::string_view::npos)
            return fail(std::string("unexpected character '.' after patch version number"));
        auto part = text.substr(start, i < 2 ? dot - start : std::string_view::npos);
        *parts[i] = TRY(parse_number(part, names[i]));
        start = dot + 1;
    }
    // Tests whether the separator was found, not whether text follows it, so a bare trailing
    // hyphen reaches the identifier parser and is refused.
    if (pre_start != std::string_view::npos)
        version.m_pre = TRY(parse_identifiers(pre, true, "pre-release identifier"));
    if (build_start != std::string_view::npos)
        version.m_build = TRY(parse_identifiers(build, false, "build metadata"));
    return version;
}

// Equality in the header is built on this order, so versions that differ just in build metadata,
// such as "1.0.0+a" and "1.0.0+b", are not equal.
std::strong_ordering SemVer::operator<=>(SemVer const& other) const
{
    if (auto order = m_major <=> other.m_major; order != 0)
        return order;
    if (auto order = m_minor <=> other.m_minor; order != 0)
        return order;
    if (auto order = m_patch <=> other.m_patch; order != 0)
        return order;
    // A version without pre-release identifiers ranks above one with them.
    if (m_pre.empty() != other.m_pre.empty())
        return m_pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto order = compare_identifiers(m_pre, other.m_pre); order != 0)
        return order;
    return compare_identifiers(m_build, other.m_build);
}

}
