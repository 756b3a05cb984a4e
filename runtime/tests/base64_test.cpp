/*
 * Checks base64 against fixed texts and by round trips, in the canonical, lenient and unpadded URL
 * forms. A refused text decodes to nullopt, which is distinct from the empty bytes that an empty
 * text gives.
 */
#include "runtime/base64.h"

#include <gtest/gtest.h>

namespace {

using tovix::Base64Form;
using tovix::base64_decode;
using tovix::base64_encode;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

TEST(Base64, RoundTripsEverySize)
{
    // The sizes cover all three remainders modulo 3, and so no, one and two padding characters. As
    // 37 is odd, i * 37 cut to eight bits takes every byte value within 256 steps.
    for (std::size_t size : { 0, 1, 2, 3, 4, 5, 255, 256, 1000 }) {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 37);
        for (auto form : { Base64Form::Canonical, Base64Form::Lenient })
            EXPECT_EQ(base64_decode(base64_encode(bytes), form), bytes) << size;
    }
    EXPECT_EQ(base64_encode(bytes_of("foob")), "Zm9vYg==");
}

TEST(Base64, EachFormAcceptsItsTexts)
{
    struct Case {
        char const* text;
        std::optional<std::string> canonical;
        std::optional<std::string> lenient;
    };
    // nullopt means the form refuses the text. In "Zm9vYh==" the final 'h' (33) differs from 'g'
    // (32) only in bits that belong to no byte, so the lenient form still reads "foob". A lone "A"
    // carries six bits, too few for a byte. "ABC" holds 0, 1, 2, which gives the bytes 0x00 and
    // 0x10 with two bits left over. The explicit lengths keep the zero bytes in the expected
    // strings.
    Case const cases[] = {
        { "Zm9vYg==", "foob", "foob" },
        { "Zm9vYg", std::nullopt, "foob" },
        { "Zm9vYg=", std::nullopt, "foob" },
        { "Zm9vYg===", std::nullopt, "foob" },
        { "Zm9vYh==", std::nullopt, "foob" },
        { "AB", std::nullopt, std::string("\0", 1) },
        { "A", std::nullopt, std::nullopt },
        { "ABC", std::nullopt, std::string("\0\x10", 2) },
        { "A===", std::nullopt, std::nullopt },
        { "AB=C", std::nullopt, std::nullopt },
        { "Zm9=Yg==", std::nullopt, std::nullopt },
        { "Zm9v\nYg==", std::nullopt, std::nullopt },
        { "Zm9vY-==", std::nullopt, std::nullopt },
        { "", "", "" },
    };
    for (auto const& c : cases) {
        auto expect = [&](Base64Form form, std::optional<std::string> const& wanted) {
            auto decoded = base64_decode(c.text, form);
            if (wanted)
                EXPECT_EQ(decoded, bytes_of(*wanted)) << c.text;
            else
                EXPECT_EQ(decoded, std::nullopt) << c.text;
        };
        expect(Base64Form::Canonical, c.canonical);
        expect(Base64Form::Lenient, c.lenient);
    }
}

// The URL-safe unpadded form of keys and tokens: one text per byte string.
TEST(Base64, UrlAlphabetWithoutPadding)
{
    using tovix::Base64Alphabet;
    // These 24 bits split into 62, 63, 62, 63, the two values whose characters differ between the
    // alphabets.
    Bytes const bytes { 0xfb, 0xff, 0xbf };
    EXPECT_EQ(base64_encode(bytes, Base64Alphabet::Url, Base64Form::Unpadded), "-_-_");
    EXPECT_EQ(base64_encode(bytes_of("foob"), Base64Alphabet::Url, Base64Form::Unpadded), "Zm9vYg");
    EXPECT_EQ(base64_decode("-_-_", Base64Form::Unpadded, Base64Alphabet::Url), bytes);
    EXPECT_EQ(base64_decode("Zm9vYg", Base64Form::Unpadded, Base64Alphabet::Url), bytes_of("foob"));
    // In turn: padding, the standard alphabet, stray low bits, a single leftover character, and
    // '=' in the middle.
    for (std::string_view refused : { "Zm9vYg==", "+/+/", "Zm9vYh", "Zm9vY", "Zm=vYg" })
        EXPECT_EQ(base64_decode(refused, Base64Form::Unpadded, Base64Alphabet::Url), std::nullopt) << refused;
}

}
