/*
 * Parses JSON text into an nlohmann document and reads typed fields out of its objects, reporting
 * failures as plain strings. parse_strict_json copies the runtime parser's tree member by member,
 * because an nlohmann object can't hold one key twice, and files repeats under a marked key.
 * RecordReader::open then checks that a value is an object, and the typed getters go through find,
 * which looks for the marked key before the plain one. A repeat is therefore refused only when its
 * key is asked for. The nesting check at the end stands apart: it scans raw text without parsing
 * it.
 */
#include "tovix-api/src/json/strict_json.h"

#include "runtime/json_value.h"

#include <vector>

namespace tovix::api {

namespace {

// A repeated key is kept under this prefix so that the reader can refuse it
// when the record knows the key; repeats of unknown keys are skipped like
// the keys themselves.
constexpr std::string_view s_duplicate_prefix { "\0duplicate\0", 11 };

// Recurses once per nesting level, so the parser's depth limit of 128 also bounds the stack used
// here.
nlohmann::json with_repeats_marked(JsonValue const& value)
{
    if (value.kind() == JsonValue::Kind::Array) {
        auto out = nlohmann::json::array();
        for (auto const& item : value.items())
            out.push_back(with_repeats_marked(item));
        return out;
    }
    if (value.kind() != JsonValue::Kind::Object)
        return value.to_json();
    auto out = nlohmann::json::object();
    // The first value keeps the plain key and a repeat goes under the marked one: {"a":1,"a":2}
    // gives a = 1 plus a marked a = 2. A third copy overwrites the second, which loses nothing,
    // since find tests only whether the marked key exists.
    for (auto const& [key, member] : value.members())
        out[out.contains(key) ? std::string(s_duplicate_prefix) + key : key] = with_repeats_marked(member);
    return out;
}

}

// Scalars carry their value into the error text, as in integer `5`, while arrays and objects give
// only their kind, which keeps large values out of messages. Strings go through dump, so they
// appear quoted and escaped.
std::string json_type_name(nlohmann::json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + value.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
    }
}

std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text)
{
    static JsonReadOptions const options { .max_depth = 128, .too_deep_text = "recursion limit exceeded", .refuse_repeated_key = {}, .refuse_byte_order_mark = false };
    auto document = JsonValue::parse(text, options);
    if (!document)
        return std::unexpected(document.error().message());
    return with_repeats_marked(*document);
}

// The reader keeps a pointer to the value, not a copy, so the document must outlive the reader and
// any pointer obtained from it.
std::expected<RecordReader, std::string> RecordReader::open(nlohmann::json const& value, std::string_view what)
{
    if (!value.is_object())
        return std::unexpected("invalid type: " + json_type_name(value) + ", expected " + std::string(what));
    return RecordReader(value);
}

// Has three outcomes: an error for a repeated key, a null pointer for an absent one, and otherwise
// a pointer into the document. A JSON null is present, so it gives a pointer to a null value, and
// callers test for the two separately.
std::expected<nlohmann::json const*, std::string> RecordReader::find(char const* key) const
{
    if (m_object->contains(std::string(s_duplicate_prefix) + key))
        return std::unexpected(std::string("duplicate field `") + key + "`");
    auto found = m_object->find(key);
    if (found == m_object->end())
        return nullptr;
    return &*found;
}

std::expected<std::string, std::string> RecordReader::required_string(char const* key) const
{
    auto value = find(key);
    if (!value)
        return std::unexpected(value.error());
    // Only absence counts as missing; an explicit null falls through to the type error below.
    if (!*value)
        return std::unexpected(std::string("missing field `") + key + "`");
    if (!(*value)->is_string())
        return std::unexpected("invalid type: " + json_type_name(**value) + ", expected a string");
    return (*value)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> RecordReader::optional_string(char const* key) const
{
    auto value = find(key);
    if (!value)
        return std::unexpected(value.error());
    if (!*value || (*value)->is_null())
        return std::optional<std::string>();
    if (!(*value)->is_string())
        return std::unexpected("invalid type: " + json_type_name(**value) + ", expected a string");
    return (*value)->get<std::string>();
}

std::expected<uint64_t, std::string> RecordReader::required_u64(char const* key) const
{
    auto value = find(key);
    if (!value)
        return std::unexpected(value.error());
    if (!*value)
        return std::unexpected(std::string("missing field `") + key + "`");
    // The unsigned test must come first, because is_number_integer is true for unsigned values
    // too. What reaches the second test is stored as signed, such as -1, and is a bad value; 1.0
    // is a float and so a bad type.
    if ((*value)->is_number_unsigned())
        return (*value)->get<uint64_t>();
    if ((*value)->is_number_integer())
        return std::unexpected("invalid value: " + json_type_name(**value) + ", expected u64");
    return std::unexpected("invalid type: " + json_type_name(**value) + ", expected u64");
}

std::expected<std::optional<int64_t>, std::string> RecordReader::optional_i64(char const* key) const
{
    auto value = find(key);
    if (!value)
        return std::unexpected(value.error());
    if (!*value || (*value)->is_null())
        return std::optional<int64_t>();
    if ((*value)->is_number_unsigned()) {
        auto v = (*value)->get<uint64_t>();
        // Checked before the cast, which would otherwise turn 9223372036854775808 into a negative
        // number.
        if (v > static_cast<uint64_t>(INT64_MAX))
            return std::unexpected("invalid value: " + json_type_name(**value) + ", expected i64");
        return std::optional<int64_t>(static_cast<int64_t>(v));
    }
    if ((*value)->is_number_integer())
        return std::optional<int64_t>((*value)->get<int64_t>());
    return std::unexpected("invalid type: " + json_type_name(**value) + ", expected i64");
}

std::expected<bool, std::string> RecordReader::bool_or(char const* key, bool fallback) const
{
    auto value = find(key);
    if (!value)
        return std::unexpected(value.error());
    if (!*value)
        return fallback;
    // Nothing is converted: 1 and "true" are type errors.
    if (!(*value)->is_boolean())
        return std::unexpected("invalid type: " + json_type_name(**value) + ", expected a boolean");
    return (*value)->get<bool>();
}

std::expected<nlohmann::json const*, std::string> RecordReader::optional_value(char const* key) const
{
    auto value = find(key);
    if (!value)
        return std::unexpected(value.error());
    if (*value && (*value)->is_null())
        return nullptr;
    return *value;
}

// Makes one pass with a counter and no recursion, and doesn't check that brackets match in kind.
// With a limit of 2, [[],[]] peaks at 2 and passes, while [[[ is reported at its third bracket
// without reading further.
bool json_nesting_exceeds(std::string_view text, size_t limit)
{
    size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The guard above keeps a stray closing bracket from wrapping the unsigned counter
            // below zero.
            --depth;
        }
    }
    return false;
}

}
