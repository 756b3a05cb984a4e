#include "plugins/core/args.h"

#include <array>

namespace tovix::plugins {

namespace {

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

Result<std::string> string_arg(Json const& args, std::string_view key)
{
    auto value = TRY(optional_string_arg(args, key));
    if (!value)
        return fail(Error::invalid_argument("missing argument " + std::string(key)));
    return *value;
}

Result<std::optional<std::string>> optional_string_arg(Json const& args, std::string_view key)
{
    auto const* value = find(args, key);
    if (!value)
        return std::optional<std::string> {};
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
        return fail(Error::invalid_argument("missing argument " + std::string(key)));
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
        auto decoded = decode_base64(value.get_ref<std::string const&>());
        if (!decoded)
            return fail(invalid(key, "not valid base64"));
        return decoded;
    }
    if (!value.is_array())
        return fail(invalid(key, "expected bytes"));
    Bytes bytes;
    bytes.reserve(value.size());
    for (auto const& item : value) {
        if (!item.is_number_unsigned() && !item.is_number_integer())
            return fail(invalid(key, "expected numbers 0 to 255"));
        auto n = item.get<std::int64_t>();
        if (n < 0 || n > 255)
            return fail(invalid(key, "expected numbers 0 to 255"));
        bytes.push_back(static_cast<std::uint8_t>(n));
    }
    return bytes;
}

Result<Bytes> decode_base64(std::string_view text)
{
    static constexpr auto table = [] {
        std::array<std::int8_t, 256> t {};
        t.fill(-1);
        constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < alphabet.size(); ++i)
            t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
        return t;
    }();
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    if (text.size() % 4 == 1)
        return fail(Error::invalid_argument("not valid base64"));
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        auto v = table[static_cast<unsigned char>(c)];
        if (v < 0)
            return fail(Error::invalid_argument("not valid base64"));
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

}
