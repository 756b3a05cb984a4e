#pragma once

// Small MP4 files for the upload tests: an ftyp of a chosen brand, a moov
// of the given boxes and an mdat of patterned bytes up to a total length.

#include "src/media/tests/mp4_builder.h"

#include <filesystem>
#include <fstream>

namespace tovix::media::test {

inline Bytes ftyp(std::string_view brand)
{
    return box("ftyp", cat({ text(brand), u32(0), text("isom") }));
}

inline Bytes mvhd_with(std::uint8_t version, std::uint32_t timescale, std::uint64_t duration)
{
    if (version == 1)
        return full_box("mvhd", 1, cat({ u64(0), u64(0), u32(timescale), u64(duration), Bytes(80, 0) }));
    return full_box("mvhd", 0, cat({ u32(0), u32(0), u32(timescale), u32(std::uint32_t(duration)), Bytes(80, 0) }));
}

inline Bytes video_trak(std::uint16_t width, std::uint16_t height, Bytes const& header = tkhd())
{
    Bytes stbl = boxes("stbl", { visual_stsd("avc1", width, height), pair_table("stts", 0, { { 1, 100 } }), stsz(4, 1),
        stsc({ { 1, 1, 1 } }), list_table("stco", { 0 }) });
    return boxes("trak", { header, boxes("mdia", { mdhd(1000), hdlr("vide"), boxes("minf", { stbl }) }) });
}

// ftyp, moov, then an mdat that brings the file to `total` bytes (at least its header).
inline Bytes movie_file(std::string_view brand, std::vector<Bytes> const& moov_children, std::size_t total = 0)
{
    Bytes moov_payload;
    for (auto const& child : moov_children)
        moov_payload = cat({ moov_payload, child });
    Bytes head = cat({ ftyp(brand), box("moov", moov_payload) });
    std::size_t data = total > head.size() + 8 ? total - head.size() - 8 : 0;
    Bytes payload(data);
    for (std::size_t i = 0; i < data; ++i)
        payload[i] = std::uint8_t(i * 7);
    return cat({ head, box("mdat", payload) });
}

// A video track without creation or modification times (headers too short
// to hold them), so that stripping it gives the same bytes at any time.
inline Bytes timeless_video_trak(std::uint16_t width, std::uint16_t height)
{
    Bytes stbl = boxes("stbl", { visual_stsd("avc1", width, height), pair_table("stts", 0, { { 1, 100 } }), stsz(4, 1),
        stsc({ { 1, 1, 1 } }), list_table("stco", { 0 }) });
    return boxes("trak", { full_box("tkhd", 0, {}), boxes("mdia", { full_box("mdhd", 0, {}), hdlr("vide"), boxes("minf", { stbl }) }) });
}

// The head of movie_file written out, then an mdat of zeros (a sparse
// file) up to `total` bytes.
inline void write_large_movie(std::filesystem::path const& path, std::vector<Bytes> const& moov_children, std::uint64_t total)
{
    Bytes moov_payload;
    for (auto const& child : moov_children)
        moov_payload = cat({ moov_payload, child });
    Bytes head = cat({ ftyp("isom"), box("moov", moov_payload) });
    Bytes mdat = cat({ u32(std::uint32_t(total - head.size())), text("mdat") });
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<char const*>(head.data()), std::streamsize(head.size()));
        out.write(reinterpret_cast<char const*>(mdat.data()), std::streamsize(mdat.size()));
    }
    std::filesystem::resize_file(path, total);
}

}
