#pragma once

// The one strict JSON reader: a parsed document that keeps objects exactly
// as written, members in their order, repeated keys included. Record readers
// need to see a repeated key to refuse it, which a map-shaped tree has
// already lost. Each reader passes the limits and texts its records fix.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.h"

namespace tovix {

struct JsonReadOptions {
    // Deeper documents are refused with `too_deep_text`: the trees are
    // walked recursively afterwards, so the depth must stay bounded.
    std::size_t max_depth { 128 };
    std::string too_deep_text { "recursion limit exceeded" };
    // Set: a key given twice in one object fails the read at once with this
    // text. Unset: both members are kept for a record reader to judge.
    std::function<std::string(std::string_view key)> refuse_repeated_key;
    // Only the four JSON white-space characters may surround the value; the
    // parser would otherwise skip a leading byte order mark.
    bool refuse_byte_order_mark { false };
};

// Why and where a read stopped.
struct JsonSyntaxError {
    enum class Kind {
        EndOfInput,   // the text ended inside a value, or held none
        TrailingText, // something other than white space after the value
        InvalidUtf8,  // a string that is not UTF-8
        Refused,      // too deep, a repeated key, a byte order mark: the option's text
        Other,
    };
    Kind kind { Kind::Other };
    // The bytes read when reading stopped: the end of the text, the end of a
    // bad string, or just past the first trailing character.
    std::size_t offset { 0 };
    std::string message;
};

class JsonValue {
public:
    enum class Kind {
        Null,
        Boolean,
        Integer,  // fits int64
        Unsigned, // above int64's range
        Float,
        String,
        Array,
        Object,
    };
    using Member = std::pair<std::string, JsonValue>;

    JsonValue() = default;
    static JsonValue null() { return {}; }
    static JsonValue boolean(bool value);
    static JsonValue integer(int64_t value);
    static JsonValue unsigned_integer(uint64_t value);
    static JsonValue floating(double value);
    static JsonValue string(std::string value);
    static JsonValue array(std::vector<JsonValue> items = {});
    static JsonValue object(std::vector<Member> members = {});

    // Parses one JSON text; trailing text other than white space fails.
    [[nodiscard]] static Result<JsonValue> parse(std::string_view text, JsonReadOptions const&);
    // As parse; every value also knows where it stood in `text`, for readers
    // that say where a record went wrong.
    [[nodiscard]] static Result<JsonValue, JsonSyntaxError> parse_located(std::string_view text, JsonReadOptions const&);
    // Converts a tree that came from elsewhere; it has no repeated keys.
    static JsonValue from_json(nlohmann::json const&);

    Kind kind() const { return m_kind; }
    bool is_null() const { return m_kind == Kind::Null; }
    bool as_bool() const { return m_bool; }
    int64_t as_int() const { return m_int; }
    uint64_t as_uint() const { return m_uint; }
    double as_float() const { return m_float; }
    std::string const& as_string() const { return m_string; }
    std::vector<JsonValue> const& items() const { return m_items; }
    std::vector<Member> const& members() const { return m_members; }
    std::vector<JsonValue>& items() { return m_items; }
    std::vector<Member>& members() { return m_members; }

    // Byte offsets in the parsed text: the value's first byte, just past its
    // last, and just past the key of member `index` (0 for built values).
    std::size_t source_begin() const { return m_begin; }
    std::size_t source_end() const { return m_end; }
    std::size_t key_end(std::size_t index) const { return index < m_key_ends.size() ? m_key_ends[index] : 0; }

    // The first member with this key, or null when there is none.
    JsonValue const* find(std::string_view key) const;

    // The value as an ordinary JSON tree (non-negative integers unsigned, as
    // nlohmann parses them); of repeated keys the last one wins.
    nlohmann::json to_json() const;

    // How the value is named in a type error: `integer \`5\``, `string "x"`, `map`.
    std::string describe() const;

private:
    Kind m_kind { Kind::Null };
    bool m_bool { false };
    int64_t m_int { 0 };
    uint64_t m_uint { 0 };
    double m_float { 0 };
    std::string m_string;
    std::vector<JsonValue> m_items;
    std::vector<Member> m_members;
    std::size_t m_begin { 0 };
    std::size_t m_end { 0 };
    std::vector<std::size_t> m_key_ends;

    friend class JsonTreeBuilder;
};

}
