#pragma once

// A stand-in for the page's own re-encoding: the H.264 and AAC frames of an
// ffmpeg fixture, staged back to back (video, then audio) in one staged
// file, with the record the page would send: frame sizes, presentation
// times, key flags and the decoder configuration records in base64.

#include "runtime/base64.h"
#include "src/media/boxes.h"
#include "src/media/movie.h"
#include "src/media/staged_store.h"
#include "src/media/video_edit.h"
#include "src/media/tests/media_tools.h"

#include <gtest/gtest.h>

namespace tovix::upload::test {

using namespace tovix::media;

using media::Bytes;

// The payload of the first child box of `type` inside a sample entry that
// starts after `entry_fields` bytes (78 for avc1, 28 for mp4a).
inline std::optional<Bytes> entry_child(Bytes const& stsd, media::BoxType type, std::size_t entry_fields)
{
    media::BufferSource source(stsd);
    auto entries = MUST(media::list_boxes(source, 16, stsd.size()));
    if (entries.empty())
        return std::nullopt;
    for (auto const& child : MUST(media::list_boxes(source, entries[0].content_start + entry_fields, entries[0].end))) {
        if (child.type == type)
            return Bytes(stsd.begin() + std::ptrdiff_t(child.content_start), stsd.begin() + std::ptrdiff_t(child.end));
    }
    return std::nullopt;
}

// The DecoderSpecificInfo (tag 5) inside an esds payload.
inline std::optional<Bytes> audio_specific_config(Bytes const& esds)
{
    for (std::size_t i = 4; i + 1 < esds.size(); ++i) {
        if (esds[i] != 5)
            continue;
        std::size_t p = i + 1, length = 0;
        while (p < esds.size()) {
            length = (length << 7) | (esds[p] & 0x7F);
            if (!(esds[p++] & 0x80))
                break;
        }
        if (length > 0 && length <= 8 && p + length <= esds.size())
            return Bytes(esds.begin() + std::ptrdiff_t(p), esds.begin() + std::ptrdiff_t(p + length));
    }
    return std::nullopt;
}

struct PageEncoding {
    media::Reencoded record;
    std::uint64_t chunk_bytes { 0 };
};

inline std::vector<media::ChunkSpec> chunk_specs(media::Mp4Track const& track)
{
    std::vector<media::ChunkSpec> chunks;
    for (auto const& s : track.samples) {
        __int128 presented = __int128(s.decode_time) + s.composition_offset;
        chunks.push_back({ s.size, std::int64_t(presented * 1'000'000 / track.timescale), s.sync });
    }
    return chunks;
}

// Stages the fixture's frames in `dir` and describes them; audio only when asked.
inline PageEncoding stage_page_encoding(std::filesystem::path const& dir, std::string const& fixture, bool with_audio)
{
    auto file = MUST(media::FileSource::open(fixture));
    auto movie = MUST(media::read_movie(*file, file->length()));
    EXPECT_TRUE(movie);
    PageEncoding encoding;
    if (!movie)
        return encoding;
    auto id = MUST(media::create_staged_file(dir));
    auto stage = [&](media::Mp4Track const& track) {
        for (auto const& s : track.samples) {
            Bytes frame(s.size);
            MUST(file->read_at(s.offset, frame));
            MUST(media::append_staged_file(dir, id, frame));
            encoding.chunk_bytes += s.size;
        }
    };
    auto const& video = movie->tracks[0].handler == "vide"_box ? movie->tracks[0] : movie->tracks[1];
    auto const& sound = movie->tracks[0].handler == "vide"_box ? movie->tracks[1] : movie->tracks[0];
    stage(video);
    auto avcc = entry_child(video.stsd, "avcC"_box, 78);
    EXPECT_TRUE(avcc);
    std::uint32_t width = be16(video.stsd.data() + 16 + 8 + 24), height = be16(video.stsd.data() + 16 + 8 + 26);
    encoding.record = { id, width, height, base64_encode(avcc.value_or(Bytes {})), chunk_specs(video), std::nullopt };
    if (with_audio) {
        stage(sound);
        auto esds = entry_child(sound.stsd, "esds"_box, 28);
        EXPECT_TRUE(esds);
        auto config = audio_specific_config(esds.value_or(Bytes {}));
        EXPECT_TRUE(config);
        encoding.record.audio = media::ReencodedAudio { sound.timescale, 1, base64_encode(config.value_or(Bytes {})), chunk_specs(sound) };
    }
    return encoding;
}

}
