/*
 * Builds token text for tests by joining a fixed header, the caller's payload and a fixed third
 * segment, without checking that the payload is JSON.
 */
#pragma once

#include <string>
#include <string_view>

namespace tovix::api::test {

inline std::string base64url(std::string_view bytes, bool pad = false)
{
    static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6)
            out += alphabet[(n >> s) & 63];
    }
    // One leftover byte gives two characters and two give three; pad fills the group to four. For
    // "M", n is 0x4D0000, so the indexes are 19 and 16: "TQ", or "TQ==" padded.
    size_t rest = bytes.size() - i;
    if (rest) {
        uint32_t n = uint8_t(bytes[i]) << 16;
        if (rest == 2)
            n |= uint8_t(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (rest == 2)
            out += alphabet[(n >> 6) & 63];
        if (pad)
            out += rest == 1 ? "==" : "=";
    }
    return out;
}

// An unsigned token with the given payload JSON.
inline std::string token_with_claims(std::string_view payload, bool pad_payload = false)
{
    return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(payload, pad_payload) + ".c2ln";
}

}
