#include "tovix-api/src/json/strict_json.h"

#include <vector>

namespace tovix::api {

namespace {

// A repeated key is kept under this prefix so that the reader can refuse it
// when the record knows the key; repeats of unknown keys are skipped like
// the keys themselves.
constexpr std::string_view s_duplicate_prefix { "\0duplicate\0", 11 };

class StrictBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit StrictBuilder(nlohmann::json& root)
        : m_root(root)
    {
    }

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, string_t const&) override { return put(v); }
    bool string(string_t& v) override { return put(v); }
    bool binary(binary_t&) override { return false; }
    bool start_object(size_t) override
    {
        if (m_stack.size() >= 128)
            return fail("recursion limit exceeded");
        m_stack.push_back(place(nlohmann::json::object()));
        return true;
    }
    bool key(string_t& k) override
    {
        auto& object = *m_stack.back();
        m_key = object.contains(k) ? std::string(s_duplicate_prefix) + k : k;
        return true;
    }
    bool end_object() override { m_stack.pop_back(); return true; }
    bool start_array(size_t) override
    {
        if (m_stack.size() >= 128)
            return fail("recursion limit exceeded");
        m_stack.push_back(place(nlohmann::json::array()));
        return true;
    }
    bool end_array() override { m_stack.pop_back(); return true; }
    bool parse_error(size_t, std::string const&, nlohmann::detail::exception const& error) override { return fail(error.what()); }

    std::string const& error() const { return m_error; }

private:
    bool fail(std::string message)
    {
        if (m_error.empty())
            m_error = std::move(message);
        return false;
    }

    nlohmann::json* place(nlohmann::json value)
    {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        auto& parent = *m_stack.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        auto& slot = parent[m_key];
        slot = std::move(value);
        return &slot;
    }

    bool put(nlohmann::json value)
    {
        place(std::move(value));
        return true;
    }

    nlohmann::json& m_root;
    std::vector<nlohmann::json*> m_stack;
    std::string m_key;
    std::string m_error;
};

}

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
    nlohmann::json root;
    StrictBuilder builder(root);
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true))
        return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    return root;
}

std::expected<RecordReader, std::string> RecordReader::open(nlohmann::json const& value, std::string_view what)
{
    if (!value.is_object())
        return std::unexpected("invalid type: " + json_type_name(value) + ", expected " + std::string(what));
    return RecordReader(value);
}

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

}
