#pragma once

// Reads back a RestResponse as serialize_rest_response writes it (a MessagePack
// map {"status": uint, "body": bin}), checking the layout on the way.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tovix::session::test {

struct DecodedRestResponse {
    unsigned status;
    // 0xc4, 0xc5 or 0xc6: how wide the body's length is.
    uint8_t bin_marker;
    std::string body;
};

inline DecodedRestResponse decode_rest_response(std::vector<uint8_t> const& bytes)
{
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "\x82\xa6status");
    size_t at = 8;
    unsigned status = bytes[at];
    if (bytes[at] == 0xcc)
        status = bytes[++at];
    else if (bytes[at] == 0xcd)
        status = (bytes[at + 1] << 8) | bytes[at + 2], at += 2;
    ++at;
    EXPECT_EQ(std::string(bytes.begin() + at, bytes.begin() + at + 5), "\xa4"
                                                                         "body");
    at += 5;
    uint8_t marker = bytes[at];
    size_t width = marker == 0xc4 ? 1 : marker == 0xc5 ? 2 : 4;
    size_t length = 0;
    for (size_t i = 0; i < width; ++i)
        length = (length << 8) | bytes[at + 1 + i];
    at += 1 + width;
    EXPECT_EQ(at + length, bytes.size());
    return { status, marker, std::string(bytes.begin() + at, bytes.end()) };
}

}
