#include "updater/strict_json.h"

#include <set>
#include <vector>

namespace tovix::updater {

namespace {

// Builds the document like nlohmann's own DOM parser, but remembers the keys
// of every open object so that a repeated key fails the parse.
class StrictDomBuilder final : public nlohmann::json::json_sax_t {
public:
    explicit StrictDomBuilder(nlohmann::json& root)
        : m_root(root)
    {
    }

    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t value) override { return add(value); }
    bool number_unsigned(number_unsigned_t value) override { return add(value); }
    bool number_float(number_float_t value, string_t const&) override { return add(value); }
    bool string(string_t& value) override { return add(std::move(value)); }
    bool binary(binary_t& value) override { return add(nlohmann::json::binary(std::move(value))); }

    bool start_object(std::size_t) override
    {
        auto* object = place(nlohmann::json::object());
        if (!object)
            return false;
        m_open.push_back({ object, {} });
        return true;
    }

    bool key(string_t& value) override
    {
        auto& frame = m_open.back();
        if (!frame.keys.insert(value).second) {
            m_error = "duplicate key \"" + value + "\"";
            return false;
        }
        m_pending_key = value;
        return true;
    }

    bool end_object() override
    {
        m_open.pop_back();
        return true;
    }

    bool start_array(std::size_t) override
    {
        auto* array = place(nlohmann::json::array());
        if (!array)
            return false;
        m_open.push_back({ array, {} });
        return true;
    }

    bool end_array() override
    {
        m_open.pop_back();
        return true;
    }

    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& error) override
    {
        m_error = error.what();
        return false;
    }

    std::string const& error() const { return m_error; }

private:
    struct Frame {
        nlohmann::json* value;
        std::set<std::string> keys;
    };

    nlohmann::json* place(nlohmann::json value)
    {
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        auto* parent = m_open.back().value;
        if (parent->is_array()) {
            parent->push_back(std::move(value));
            return &parent->back();
        }
        auto& slot = (*parent)[m_pending_key];
        slot = std::move(value);
        return &slot;
    }

    template<typename T>
    bool add(T&& value)
    {
        return place(nlohmann::json(std::forward<T>(value))) != nullptr;
    }

    nlohmann::json& m_root;
    std::vector<Frame> m_open;
    std::string m_pending_key;
    std::string m_error;
};

}

Result<nlohmann::json, std::string> parse_strict_json(std::string_view text)
{
    // nlohmann skips a leading byte order mark on its own; these records allow
    // only the four JSON white-space characters around the value.
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail(std::string("unexpected byte order mark"));
    nlohmann::json root;
    StrictDomBuilder builder(root);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false);
    } catch (std::exception const& error) {
        return fail(std::string(error.what()));
    }
    if (!ok)
        return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    return root;
}

}

namespace tovix::updater {

namespace {
std::string type_error(std::string_view key, char const* expected, nlohmann::json const& value)
{
    return "invalid type for `" + std::string(key) + "`: found " + value.type_name() + ", expected " + expected;
}
}

Result<std::string, std::string> json_as_text(nlohmann::json const& value, std::string_view key)
{
    if (!value.is_string())
        return fail(type_error(key, "a string", value));
    return value.get<std::string>();
}

Result<bool, std::string> json_as_bool(nlohmann::json const& value, std::string_view key)
{
    if (!value.is_boolean())
        return fail(type_error(key, "a boolean", value));
    return value.get<bool>();
}

Result<std::uint64_t, std::string> json_as_u64(nlohmann::json const& value, std::string_view key)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    // Values built in code rather than parsed may hold a non-negative signed integer.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    if (value.is_number_integer())
        return fail("invalid value for `" + std::string(key) + "`: negative integer, expected an unsigned integer");
    return fail(type_error(key, "an unsigned integer", value));
}

Result<std::uint32_t, std::string> json_as_u32(nlohmann::json const& value, std::string_view key)
{
    auto wide = TRY(json_as_u64(value, key));
    if (wide > UINT32_MAX)
        return fail("invalid value for `" + std::string(key) + "`: integer out of range for u32");
    return static_cast<std::uint32_t>(wide);
}

nlohmann::json const* json_member(nlohmann::json const& object, std::string_view key)
{
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

Result<nlohmann::json const*, std::string> json_required(nlohmann::json const& object, std::string_view key)
{
    auto const* value = json_member(object, key);
    if (!value)
        return fail("missing field `" + std::string(key) + "`");
    return value;
}

}
