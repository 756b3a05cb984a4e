#pragma once

// A JSON reader for typed records: unknown keys are skipped, a known key that
// occurs twice fails with "duplicate field `x`", a missing required key with
// "missing field `x`".

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::api {

// Parses JSON keeping every repeat of a key visible to RecordReader.
std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text);

// Reads the members of one JSON object; every getter fails with the reader's message.
class RecordReader {
public:
    // `what` names the record in type errors, e.g. "struct JwtClaims".
    static std::expected<RecordReader, std::string> open(nlohmann::json const& value, std::string_view what);

    std::expected<std::string, std::string> required_string(char const* key) const;
    std::expected<std::optional<std::string>, std::string> optional_string(char const* key) const;
    std::expected<uint64_t, std::string> required_u64(char const* key) const;
    std::expected<std::optional<int64_t>, std::string> optional_i64(char const* key) const;
    // Absent gives `fallback`; null is a type error.
    std::expected<bool, std::string> bool_or(char const* key, bool fallback) const;
    // The member's value (null counts as absent).
    std::expected<nlohmann::json const*, std::string> optional_value(char const* key) const;

private:
    explicit RecordReader(nlohmann::json const& object)
        : m_object(&object)
    {
    }

    std::expected<nlohmann::json const*, std::string> find(char const* key) const;

    nlohmann::json const* m_object;
};

std::string json_type_name(nlohmann::json const&);

// The deepest nesting of arrays and objects any reader accepts: copying,
// writing and comparing a value recurse, so a deeper one could overflow the stack.
inline constexpr size_t json_nesting_limit = 128;

// True when the text opens more than `limit` arrays and objects inside one
// another (brackets in strings do not count). Cheap enough to run before
// any parse of outside text.
bool json_nesting_exceeds(std::string_view text, size_t limit = json_nesting_limit);

}
