/*
 * Turns JSON arguments into C++ values, or into an error that names the argument. The readers that
 * take args go through find, which treats an absent key, a null and a non-object args alike; the
 * reader then decides what absence means: an error, an empty optional, the fallback or an empty
 * object. bytes_value takes the value itself and uses key only for its error texts.
 */
#include "plugins/core/args.h"

#include "runtime/base64.h"

#include <array>

namespace tovix::plugins {

namespace {

// The pointer refers into args, so it must not outlive it.
Json const* find(Json const& args, std::string_view key)
{
    if (!args.is_object())
        return nullptr;
    auto it = args.find(key);
    if (it == args.end() || it->is_null())
        return nullptr;
    return &*it;
}

Error invalid(std::string_view key, std::string_view what)
{
    return Error::invalid_argument("invalid argument " + std::string(key) + ": " + std::string(what));
}

}

Error missing_argument(std::string_view key)
{
    return Error::invalid_argument("missing argument " + std::string(key));
}

Result<std::string> string_arg(Json const& args, std::string_view key)
{
    auto value = TRY(optional_string_arg(args, key));
    if (!value)
        return fail(missing_argument(key));
    return *value;
}

Result<std::optional<std::string>> optional_string_arg(Json const& args, std::string_view key)
{
    auto const* value = find(args, key);
    if (!value)
        return std::optional<std::string> {};
    // get() throws on a type mismatch, so the type is checked first.
    if (!value->is_string())
        return fail(invalid(key, "expected a string"));
    return std::optional<std::string>(value->get<std::string>());
}

Result<bool> bool_arg(Json const& args, std::string_view key, bool fallback)
{
    auto const* value = find(args, key);
    if (!value)
        return fallback;
    if (!value->is_boolean())
        return fail(invalid(key, "expected a boolean"));
    return value->get<bool>();
}

Result<std::uint64_t> unsigned_arg(Json const& args, std::string_view key)
{
    auto const* value = find(args, key);
    if (!value)
        return fail(missing_argument(key));
    // A non-negative integer may also be held as signed, so both forms are accepted: 5 passes
    // either way, while -1 and 1.0 fail.
    if (!value->is_number_unsigned() && !(value->is_number_integer() && value->get<std::int64_t>() >= 0))
        return fail(invalid(key, "expected a non-negative integer"));
    return value->get<std::uint64_t>();
}

Result<Json> object_arg(Json const& args, std::string_view key)
{
    auto const* value = find(args, key);
    if (!value)
        return Json::object();
    if (!value->is_object())
        return fail(invalid(key, "expected an object"));
    return *value;
}

Result<Bytes> bytes_value(Json const& value, std::string_view key)
{
    if (value.is_string()) {
        // Page code may hand over unpadded text from other encoders.
        auto decoded = base64_decode(value.get_ref<std::string const&>(), Base64Form::Lenient);
        if (!decoded)
            return fail(invalid(key, "not valid base64"));
        return std::move(*decoded);
    }
    if (!value.is_array())
        return fail(invalid(key, "expected bytes"));
    Bytes bytes;
    bytes.reserve(value.size());
    for (auto const& item : value) {
        if (!item.is_number_unsigned() && !item.is_number_integer())
            return fail(invalid(key, "expected numbers 0 to 255"));
        // An unsigned number too large for int64 turns negative here, so the range check still
        // refuses it: 18446744073709551615 becomes -1.
        auto n = item.get<std::int64_t>();
        if (n < 0 || n > 255)
            return fail(invalid(key, "expected numbers 0 to 255"));
        bytes.push_back(static_cast<std::uint8_t>(n));
    }
    return bytes;
}


}
