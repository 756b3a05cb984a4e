#pragma once

// A parsed JSON document that keeps objects exactly as written: members in
// their order, repeated keys included. Record readers need to see a repeated
// key to refuse it, which a map-shaped tree has already lost.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.h"

namespace tovix::notifications {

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
    [[nodiscard]] static Result<JsonValue> parse(std::string_view text);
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

    // The first member with this key, or null when there is none.
    JsonValue const* find(std::string_view key) const;

    // The value as an ordinary JSON tree; of repeated keys the last one wins.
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
};

}
