#pragma once

// Base64url (RFC 4648 section 5) without padding. Decoding is strict: no '=',
// no characters outside the alphabet, zero unused bits in the last character.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovix::api {

std::string base64url_encode(std::span<unsigned char const> bytes);
inline std::string base64url_encode(std::string_view bytes)
{
    return base64url_encode(std::span(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size()));
}

std::optional<std::string> base64url_decode(std::string_view text);

}
