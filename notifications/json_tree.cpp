/*
 * Turns JSON text into a tree of JsonValue nodes and converts between that tree and nlohmann's
 * own. Parsing is driven by events: parse() hands a TreeBuilder to the library's SAX parser, the
 * builder keeps open containers on a stack, and take_root() yields the tree once the parser has
 * reported success. from_json() and to_json() instead walk a whole tree recursively. A node has a
 * storage member for each kind that carries data, and m_kind says which one counts.
 */
#include "notifications/json_tree.h"

#include <fmt/format.h>

namespace tovix::notifications {

JsonValue JsonValue::boolean(bool value)
{
    JsonValue v;
    v.m_kind = Kind::Boolean;
    v.m_bool = value;
    return v;
}

JsonValue JsonValue::integer(int64_t value)
{
    JsonValue v;
    v.m_kind = Kind::Integer;
    v.m_int = value;
    return v;
}

JsonValue JsonValue::unsigned_integer(uint64_t value)
{
    // Keeps one representation per number: 5 and 9223372036854775807 become Integer, while
    // 9223372036854775808 stays Unsigned. Code that handles an Unsigned made here can rely on it
    // being above int64's range.
    if (value <= uint64_t(INT64_MAX))
        return integer(int64_t(value));
    JsonValue v;
    v.m_kind = Kind::Unsigned;
    v.m_uint = value;
    return v;
}

JsonValue JsonValue::floating(double value)
{
    JsonValue v;
    v.m_kind = Kind::Float;
    v.m_float = value;
    return v;
}

JsonValue JsonValue::string(std::string value)
{
    JsonValue v;
    v.m_kind = Kind::String;
    v.m_string = std::move(value);
    return v;
}

JsonValue JsonValue::array(std::vector<JsonValue> items)
{
    JsonValue v;
    v.m_kind = Kind::Array;
    v.m_items = std::move(items);
    return v;
}

JsonValue JsonValue::object(std::vector<Member> members)
{
    JsonValue v;
    v.m_kind = Kind::Object;
    v.m_members = std::move(members);
    return v;
}

// Scans in document order. A value of another kind has no members and gives null as well. The
// pointer refers into m_members and stops being valid when that vector changes.
JsonValue const* JsonValue::find(std::string_view key) const
{
    for (auto const& [name, value] : m_members) {
        if (name == key)
            return &value;
    }
    return nullptr;
}

namespace {

// Builds the tree from the parser's events. Containers under construction
// sit on a stack; a finished value goes into its parent.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return add(JsonValue::null()); }
    bool boolean(bool v) override { return add(JsonValue::boolean(v)); }
    bool number_integer(number_integer_t v) override { return add(JsonValue::integer(v)); }
    // The library reports non-negative integers here and negative ones through number_integer, so
    // a plain 5 reaches Integer by way of the range check in unsigned_integer().
    bool number_unsigned(number_unsigned_t v) override { return add(JsonValue::unsigned_integer(v)); }
    bool number_float(number_float_t v, string_t const&) override { return add(JsonValue::floating(v)); }
    bool string(string_t& v) override { return add(JsonValue::string(std::move(v))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override
    {
        m_stack.push_back({ JsonValue::object(), {} });
        return true;
    }
    bool key(string_t& k) override
    {
        // The key waits in its own object's stack entry until add() gets the value. With one
        // shared slot, the inner key of {"a":{"b":1}} would overwrite "a" before the inner object
        // closes.
        m_stack.back().pending_key = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override
    {
        m_stack.push_back({ JsonValue::array(), {} });
        return true;
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& e) override
    {
        m_error = e.what();
        return false;
    }

    JsonValue take_root() { return std::move(m_root); }
    std::string const& error() const { return m_error; }

private:
    struct Open {
        JsonValue value;
        std::string pending_key;
    };

    bool add(JsonValue v)
    {
        // An empty stack means the value is the document itself: a lone scalar, or the outermost
        // container that close() has just popped.
        if (m_stack.empty()) {
            m_root = std::move(v);
            return true;
        }
        auto& top = m_stack.back();
        if (top.value.kind() == JsonValue::Kind::Object)
            top.value.members().emplace_back(std::move(top.pending_key), std::move(v));
        else
            top.value.items().push_back(std::move(v));
        return true;
    }

    bool close()
    {
        // The entry must be popped before add() runs, so that add() sees the parent. For
        // {"a":[1]}, closing the array moves [1] out and pops its entry, and add() then finds the
        // object on top with "a" pending.
        JsonValue done = std::move(m_stack.back().value);
        m_stack.pop_back();
        return add(std::move(done));
    }

    std::vector<Open> m_stack;
    JsonValue m_root;
    std::string m_error;
};

}

Result<JsonValue> JsonValue::parse(std::string_view text)
{
    TreeBuilder builder;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text, &builder);
    } catch (std::exception const& e) {
        return fail(Error::invalid_argument(e.what()));
    }
    // A stop without a parse_error() call leaves the text empty, as when binary() refuses a value,
    // so a fixed message is used.
    if (!ok)
        return fail(Error::invalid_argument(builder.error().empty() ? "invalid JSON" : builder.error()));
    return builder.take_root();
}

JsonValue JsonValue::from_json(nlohmann::json const& json)
{
    switch (json.type()) {
    case nlohmann::json::value_t::boolean:
        return boolean(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return integer(json.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return unsigned_integer(json.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
        return floating(json.get<double>());
    case nlohmann::json::value_t::string:
        return string(json.get<std::string>());
    case nlohmann::json::value_t::array: {
        std::vector<JsonValue> items;
        for (auto const& item : json)
            items.push_back(from_json(item));
        return array(std::move(items));
    }
    case nlohmann::json::value_t::object: {
        std::vector<Member> members;
        for (auto const& [key, value] : json.items())
            members.emplace_back(key, from_json(value));
        return object(std::move(members));
    }
    // Null lands here, and so do the library's binary and discarded values, which have no kind in
    // this tree.
    default:
        return null();
    }
}

nlohmann::json JsonValue::to_json() const
{
    switch (m_kind) {
    case Kind::Null:
        return nullptr;
    case Kind::Boolean:
        return m_bool;
    case Kind::Integer:
        return m_int;
    case Kind::Unsigned:
        return m_uint;
    case Kind::Float:
        return m_float;
    case Kind::String:
        return m_string;
    case Kind::Array: {
        auto out = nlohmann::json::array();
        for (auto const& item : m_items)
            out.push_back(item.to_json());
        return out;
    }
    case Kind::Object: {
        auto out = nlohmann::json::object();
        // Assigning by key overwrites an earlier member: {"a":1,"a":2} becomes {"a":2}. Emplacing
        // would keep the first value instead.
        for (auto const& [key, value] : m_members)
            out[key] = value.to_json();
        return out;
    }
    }
    return nullptr;
}

std::string JsonValue::describe() const
{
    switch (m_kind) {
    case Kind::Null:
        return "null";
    case Kind::Boolean:
        return fmt::format("boolean `{}`", m_bool);
    case Kind::Integer:
        return fmt::format("integer `{}`", m_int);
    case Kind::Unsigned:
        return fmt::format("integer `{}`", m_uint);
    case Kind::Float:
        return fmt::format("floating point `{}`", m_float);
    case Kind::String:
        return fmt::format("string {}", nlohmann::json(m_string).dump());
    case Kind::Array:
        return "sequence";
    case Kind::Object:
        return "map";
    }
    return "value";
}

}
