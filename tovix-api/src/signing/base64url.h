#pragma once

// Base64url (RFC 4648 section 5) without padding, through the runtime's one
// codec. Decoding is strict: no '=', no characters outside the alphabet,
// zero unused bits in the last character.

#include "runtime/base64.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovix::api {

inline std::string base64url_encode(std::span<unsigned char const> bytes)
{
    return base64_encode({ bytes.data(), bytes.size() }, Base64Alphabet::Url, Base64Form::Unpadded);
}
inline std::string base64url_encode(std::string_view bytes)
{
    return base64url_encode(std::span(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size()));
}

inline std::optional<std::string> base64url_decode(std::string_view text)
{
    auto bytes = base64_decode(text, Base64Form::Unpadded, Base64Alphabet::Url);
    if (!bytes)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

}
