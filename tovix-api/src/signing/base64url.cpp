/*
 * Converts between raw bytes and unpadded base64 text in the URL alphabet. Encoding packs three
 * bytes into a 24-bit number and emits four characters; decoding feeds six bits per character into
 * an accumulator and takes a byte out once eight are there. Decoding accepts only text that
 * encoding could produce.
 */
#include "tovix-api/src/signing/base64url.h"

namespace tovix::api {

namespace {

constexpr char s_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int value_of(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}

std::string base64url_encode(std::span<unsigned char const> bytes)
{
    std::string out;
    // Rounds 4n/3 up, the exact unpadded length: 32 bytes give 130 / 3 = 43 characters.
    out.reserve((bytes.size() * 4 + 2) / 3);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += s_alphabet[(v >> 18) & 63];
        out += s_alphabet[(v >> 12) & 63];
        out += s_alphabet[(v >> 6) & 63];
        out += s_alphabet[v & 63];
    }
    // One byte left over fills two characters, the second padded with four zero bits: 0xff becomes
    // "_w".
    if (bytes.size() - i == 1) {
        unsigned v = bytes[i] << 16;
        out += s_alphabet[(v >> 18) & 63];
        out += s_alphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += s_alphabet[(v >> 18) & 63];
        out += s_alphabet[(v >> 12) & 63];
        out += s_alphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text)
{
    // A last group of one character holds six bits, too few for a byte.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v = value_of(c);
        if (v < 0)
            return std::nullopt;
        // Bits already taken out stay in and shift off the top; at most the low 12 matter.
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    // Leftover bits must be zero, or the text is not the canonical encoding.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

}
