#pragma once

// ISO base media boxes: headers, located boxes and the reads the MP4 readers
// make of them. Outcomes are an io error, absent (no usable data) or a value.

#include "src/media/byte_source.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace tovix::media {

// A box type as its four bytes, big-endian: "moov"_box.
using BoxType = std::uint32_t;
consteval BoxType operator""_box(char const* text, std::size_t length)
{
    if (length != 4)
        throw "a box type has four characters";
    return (BoxType(std::uint8_t(text[0])) << 24) | (BoxType(std::uint8_t(text[1])) << 16)
        | (BoxType(std::uint8_t(text[2])) << 8) | BoxType(std::uint8_t(text[3]));
}

// The largest header span, table or element read into memory at once.
inline constexpr std::uint64_t max_span_bytes = 16'777'216;

struct BoxHeader {
    BoxType type;
    std::uint8_t header_len;
    // For size 0: the bytes from the box start to the end of the range.
    std::uint64_t size;
};

struct BoxSpan {
    std::uint64_t start;
    std::uint64_t content_start;
    std::uint64_t end;
    std::uint8_t header_len;
    BoxType type;

    std::uint64_t payload_size() const { return end - content_start; }
};

template<typename T>
using Maybe = Result<std::optional<T>>;

[[nodiscard]] Maybe<BoxHeader> read_box_header(ByteSource&, std::uint64_t offset, std::uint64_t end);
// Box ends are cut to [start, end); a header that does not parse ends the walk.
[[nodiscard]] Maybe<BoxSpan> find_box(ByteSource&, std::uint64_t start, std::uint64_t end, BoxType);
[[nodiscard]] Result<std::vector<BoxSpan>> list_boxes(ByteSource&, std::uint64_t start, std::uint64_t end);
inline Maybe<BoxSpan> find_box_in(ByteSource& source, BoxSpan const& parent, BoxType type)
{
    return find_box(source, parent.content_start, parent.end, type);
}
inline Result<std::vector<BoxSpan>> list_boxes_in(ByteSource& source, BoxSpan const& parent)
{
    return list_boxes(source, parent.content_start, parent.end);
}
// At most max_span_bytes, refused before anything is allocated.
[[nodiscard]] Result<Bytes> read_span(ByteSource&, std::uint64_t start, std::uint64_t end);
// The box with a plain 8-byte header and an explicit size.
[[nodiscard]] Result<Bytes> copy_box(ByteSource&, BoxSpan const&);
// The payload of the first box of the type, absent when it is under 8 bytes or
// over max_span_bytes.
[[nodiscard]] Maybe<Bytes> read_table(ByteSource&, std::vector<BoxSpan> const&, BoxType);
std::optional<BoxSpan> first_of(std::vector<BoxSpan> const&, BoxType);

}
