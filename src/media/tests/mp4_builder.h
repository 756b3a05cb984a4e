/*
 * Builds MP4 structures from the inside out, each function returning a new byte vector that
 * becomes the payload of the next. Integers and text are joined by cat, box and full_box put
 * headers on the result, and the table builders fill in the payloads. At the top, track nests them
 * into a whole trak. Nothing is validated, so a caller can also describe tables that contradict
 * each other.
 */
#pragma once

// Small MP4 box builders for table tests: bytes exactly as written, so each
// test shows the structure it checks.

#include "src/media/big_endian.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace tovix::media::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes u32(std::uint32_t v)
{
    Bytes b(4);
    put_be32(b.data(), v);
    return b;
}

inline Bytes u64(std::uint64_t v)
{
    Bytes b(8);
    put_be64(b.data(), v);
    return b;
}

inline Bytes text(std::string_view s)
{
    return Bytes(s.begin(), s.end());
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto const& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The size field counts its own 8-byte header, so an empty payload gives 8. The type is copied as
// it is and must be four characters long, or all that follows shifts.
inline Bytes box(std::string_view type, Bytes const& payload)
{
    return cat({ u32(static_cast<std::uint32_t>(payload.size() + 8)), text(type), payload });
}

// Puts the version byte and three zero flag bytes ahead of the payload: 4 payload bytes make a box
// of 16.
inline Bytes full_box(std::string_view type, std::uint8_t version, Bytes const& payload)
{
    return box(type, cat({ Bytes { version, 0, 0, 0 }, payload }));
}

inline Bytes boxes(std::string_view type, std::initializer_list<Bytes> children)
{
    return box(type, cat(children));
}

// Tables of (count, value) pairs and plain lists.
inline Bytes pair_table(std::string_view type, std::uint8_t version,
    std::vector<std::pair<std::uint32_t, std::uint32_t>> const& entries)
{
    Bytes body = u32(static_cast<std::uint32_t>(entries.size()));
    for (auto [a, b] : entries)
        body = cat({ body, u32(a), u32(b) });
    return full_box(type, version, body);
}

inline Bytes list_table(std::string_view type, std::vector<std::uint32_t> const& entries)
{
    Bytes body = u32(static_cast<std::uint32_t>(entries.size()));
    for (auto v : entries)
        body = cat({ body, u32(v) });
    return full_box(type, 0, body);
}

// A nonzero fixed size applies to all samples and needs no list. With fixed at 0, sizes should
// hold count entries; count is written as given and not taken from the list.
inline Bytes stsz(std::uint32_t fixed, std::uint32_t count, std::vector<std::uint32_t> const& sizes = {})
{
    Bytes body = cat({ u32(fixed), u32(count) });
    for (auto v : sizes)
        body = cat({ body, u32(v) });
    return full_box("stsz", 0, body);
}

// Each entry holds the first chunk, counted from 1, the samples per chunk and the sample
// description index.
inline Bytes stsc(std::vector<std::array<std::uint32_t, 3>> const& entries)
{
    Bytes body = u32(static_cast<std::uint32_t>(entries.size()));
    for (auto const& e : entries)
        body = cat({ body, u32(e[0]), u32(e[1]), u32(e[2]) });
    return full_box("stsc", 0, body);
}

inline Bytes mdhd(std::uint32_t timescale)
{
    // version 0: creation, modification, timescale, duration, language.
    return full_box("mdhd", 0, cat({ u32(0), u32(0), u32(timescale), u32(0), u32(0) }));
}

inline Bytes mvhd(std::uint32_t timescale)
{
    // Fills the fields after the duration, from rate to next track id, with zeros.
    Bytes rest(80, 0);
    return full_box("mvhd", 0, cat({ u32(0), u32(0), u32(timescale), u32(0), rest }));
}

inline Bytes hdlr(std::string_view handler)
{
    // The last zero byte is an empty, terminated handler name.
    return full_box("hdlr", 0, cat({ u32(0), text(handler), Bytes(12, 0), Bytes { 0 } }));
}

// A tkhd of version 0 with the given matrix words a, b, c, d.
inline Bytes tkhd(std::uint32_t a = 0x10000, std::uint32_t b = 0, std::uint32_t c = 0, std::uint32_t d = 0x10000)
{
    // The first words are 16.16 fixed point, so 0x10000 is 1.0, while the last is 2.30 and
    // 0x40000000 is its 1.0. The defaults form the identity, meaning no rotation.
    Bytes matrix = cat({ u32(a), u32(b), u32(0), u32(c), u32(d), u32(0), u32(0), u32(0), u32(0x40000000) });
    return full_box("tkhd", 0, cat({ u32(0), u32(0), u32(1), u32(0), u32(0), Bytes(8, 0), Bytes(8, 0), matrix, u32(0), u32(0) }));
}

// An stsd with one visual sample entry of the given coded size.
inline Bytes visual_stsd(std::string_view format, std::uint16_t width, std::uint16_t height)
{
    // These 78 bytes are the fixed part of a visual entry: reserved bytes, data reference 1, 16
    // unused bytes, the big-endian size and 50 zeros.
    Bytes entry = cat({ Bytes(6, 0), Bytes { 0, 1 }, Bytes(16, 0),
        Bytes { std::uint8_t(width >> 8), std::uint8_t(width), std::uint8_t(height >> 8), std::uint8_t(height) },
        Bytes(50, 0) });
    return full_box("stsd", 0, cat({ u32(1), box(format, entry) }));
}

// A track of n samples of `size` bytes and `delta` ticks, all in one chunk at `offset`.
inline Bytes track(std::string_view handler, std::uint32_t timescale, std::uint32_t n, std::uint32_t size,
    std::uint32_t delta, std::uint32_t offset, Bytes const& sample_description, Bytes const& extra_stbl = {})
{
    // Sample i starts at offset + i * size and at time i * delta. The media header's duration
    // stays 0, so the length follows from stts alone. Keyframes are marked only if extra_stbl
    // brings a sync table.
    Bytes stbl = boxes("stbl", { sample_description, pair_table("stts", 0, { { n, delta } }), stsz(size, n),
        stsc({ { 1, n, 1 } }), list_table("stco", { offset }), extra_stbl });
    return boxes("trak", { tkhd(), boxes("mdia", { mdhd(timescale), hdlr(handler), boxes("minf", { stbl }) }) });
}

}
