/*
 * Reads JSON text under strict options and converts single members to typed values. A record
 * reader fetches a member with the lookup helpers and passes it to the conversion for its type;
 * errors are texts that name the key. Lookups hand out pointers into the given object, not copies.
 */
#include "updater/strict_json.h"

#include "runtime/json_value.h"

namespace tovix::updater {

Result<nlohmann::json, std::string> parse_strict_json(std::string_view text)
{
    // Built once, on the first call, and shared by later ones; the language makes that
    // initialisation thread-safe.
    static JsonReadOptions const options {
        .max_depth = 128,
        .too_deep_text = "recursion limit exceeded",
        .refuse_repeated_key = [](std::string_view key) { return "duplicate key \"" + std::string(key) + "\""; },
        .refuse_byte_order_mark = true,
    };
    auto document = JsonValue::parse(text, options);
    if (!document)
        return fail(document.error().message());
    return document->to_json();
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
    // A negative integer has its own message because its type is acceptable and its value is not:
    // -1 ends here, while 1.5 goes on to the type error.
    if (value.is_number_integer())
        return fail("invalid value for `" + std::string(key) + "`: negative integer, expected an unsigned integer");
    return fail(type_error(key, "an unsigned integer", value));
}

Result<std::uint32_t, std::string> json_as_u32(nlohmann::json const& value, std::string_view key)
{
    auto wide = TRY(json_as_u64(value, key));
    // 4294967295 passes and 4294967296 is refused, so the cast below never cuts off bits.
    if (wide > UINT32_MAX)
        return fail("invalid value for `" + std::string(key) + "`: integer out of range for u32");
    return static_cast<std::uint32_t>(wide);
}

nlohmann::json const* json_member(nlohmann::json const& object, std::string_view key)
{
    // On a value that is not an object, find answers end(), so the caller gets null, just as for a
    // missing key. A pointer returned here is valid while the object lives and the member is not
    // removed.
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
