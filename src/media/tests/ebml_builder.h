/*
 * Builds Matroska bytes in memory for table tests, from the inside out: children are made first,
 * then wrapped by an element that measures them and writes id, size and body. Larger builders for
 * tracks, blocks, clusters and a whole file are put together from these small ones. Nothing is
 * checked or reordered, so a test can also write broken structures. Optional arguments leave their
 * element out when empty, which lets a test exercise a reader's defaults.
 */
#pragma once

// Small Matroska builders for table tests: elements exactly as written, so
// each test shows the structure it checks.

#include "src/media/matroska.h"
#include "src/media/tests/mp4_builder.h"

#include <bit>
#include <cstring>

namespace tovix::media::test {

// An element size in its shortest coding (all-ones values take one more byte).
inline Bytes ebml_size(std::uint64_t n)
{
    // Each byte of length adds seven bits of value. All ones is reserved for an unknown size, so
    // 126 is the single byte FE while 127 takes two, 40 7F. Eight bytes is the longest form, so n
    // must stay below 2^56 - 1.
    unsigned length = 1;
    while (length < 8 && n >= (std::uint64_t(1) << (7 * length)) - 1)
        ++length;
    Bytes out(length);
    for (unsigned i = 0; i < length; ++i)
        out[length - 1 - i] = std::uint8_t(n >> (8 * i));
    // The marker bit shows the length by its position: 0x80 for one byte, 0x40 for two. The loop
    // above leaves this bit free.
    out[0] |= std::uint8_t(0x80 >> (length - 1));
    return out;
}

// An id already contains its own length marker, so it is written as it stands, without leading
// zero bytes: 0x4282 becomes 42 82. Zero bytes after the first written one are kept.
inline Bytes ebml_id(std::uint32_t id)
{
    Bytes out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!out.empty() || (id >> shift) & 0xFF)
            out.push_back(std::uint8_t(id >> shift));
    }
    return out;
}

inline Bytes el(std::uint32_t id, Bytes const& body)
{
    return cat({ ebml_id(id), ebml_size(body.size()), body });
}

inline Bytes el(std::uint32_t id, std::initializer_list<Bytes> children)
{
    return el(id, cat(children));
}

// An element of unknown size: the one-byte all-ones size.
inline Bytes el_unknown(std::uint32_t id, Bytes const& body)
{
    return cat({ ebml_id(id), Bytes { 0xFF }, body });
}

inline Bytes uint_el(std::uint32_t id, std::uint64_t value)
{
    // Big-endian in as few bytes as possible. The test for shift 0 keeps one byte for the value 0,
    // which would otherwise give an empty body; 256 becomes 01 00.
    Bytes body;
    for (int shift = 56; shift >= 0; shift -= 8) {
        if (!body.empty() || (value >> shift) & 0xFF || shift == 0)
            body.push_back(std::uint8_t(value >> shift));
    }
    return el(id, body);
}

inline Bytes float_el(std::uint32_t id, double value)
{
    // Written as an eight-byte double, whatever the value.
    return el(id, u64(std::bit_cast<std::uint64_t>(value)));
}

inline Bytes text_el(std::uint32_t id, std::string_view value)
{
    return el(id, text(value));
}

inline Bytes ebml_header()
{
    return el(ebml::Header, text_el(0x4282, "webm"));
}

inline Bytes video_track(std::uint64_t number, std::string_view codec, Bytes codec_private = {}, std::uint32_t w = 64,
    std::uint32_t h = 48, std::initializer_list<Bytes> more = {})
{
    Bytes entry = cat({ uint_el(ebml::TrackNumber, number), uint_el(ebml::TrackType, 1), text_el(ebml::CodecID, codec),
        el(ebml::Video, { uint_el(ebml::PixelWidth, w), uint_el(ebml::PixelHeight, h) }) });
    // An empty codec_private leaves the element out altogether.
    if (!codec_private.empty())
        entry = cat({ entry, el(ebml::CodecPrivate, codec_private) });
    // The extra children come last, so a test can add a second Video element after the default
    // one.
    return el(ebml::TrackEntry, cat({ entry, cat(more) }));
}

inline Bytes audio_track(std::uint64_t number)
{
    return el(ebml::TrackEntry, { uint_el(ebml::TrackNumber, number), uint_el(ebml::TrackType, 2), text_el(ebml::CodecID, "A_OPUS") });
}

inline Bytes simple_block(std::uint64_t track, std::int16_t timecode, std::uint8_t flags, Bytes const& data)
{
    // The timecode is signed and relative to its cluster. Going through an unsigned 16-bit value
    // keeps the two's complement bytes: -20 is written FF EC. In the flags, 0x80 marks a keyframe
    // and the bits of 0x06 select lacing.
    Bytes header = cat({ ebml_size(track), Bytes { std::uint8_t(std::uint16_t(timecode) >> 8), std::uint8_t(timecode), flags } });
    return el(ebml::SimpleBlock, cat({ header, data }));
}

inline Bytes block_group(std::uint64_t track, std::int16_t timecode, bool reference, std::uint8_t flags = 0)
{
    Bytes block = el(ebml::Block, cat({ ebml_size(track), Bytes { std::uint8_t(std::uint16_t(timecode) >> 8), std::uint8_t(timecode), flags }, Bytes(5, 0xAB) }));
    // Only the presence of a ReferenceBlock makes the frame a delta frame; its value is of no
    // interest to the tests.
    if (reference)
        return el(ebml::BlockGroup, { block, el(ebml::ReferenceBlock, Bytes { 0xFF }) });
    return el(ebml::BlockGroup, block);
}

inline Bytes cluster(std::optional<std::uint64_t> timecode, std::initializer_list<Bytes> blocks)
{
    // Without a timecode the element is missing, which is not the same as writing 0.
    Bytes body = timecode ? uint_el(ebml::Timecode, *timecode) : Bytes {};
    return el(ebml::Cluster, cat({ body, cat(blocks) }));
}

inline Bytes info(std::optional<std::uint64_t> scale, std::optional<double> duration)
{
    Bytes body;
    if (scale)
        body = cat({ body, uint_el(ebml::TimecodeScale, *scale) });
    if (duration)
        body = cat({ body, float_el(ebml::Duration, *duration) });
    return el(ebml::Info, body);
}

inline Bytes matroska(std::initializer_list<Bytes> segment_children)
{
    return cat({ ebml_header(), el(ebml::Segment, cat(segment_children)) });
}

}
