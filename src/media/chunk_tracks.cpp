/*
 * Builds the track headers and sample tables for newly encoded video and audio, without touching
 * the media bytes. The two track builders turn a list of chunk sizes into consecutive file
 * offsets, add timing, then serialize a codec-specific sample entry and pass it to a shared helper
 * that fills in the remaining headers. Boxes and descriptors are built from the inside out, since
 * each carries the length of what it encloses. Header payloads use version 0 layouts with 32-bit
 * times, and their field order fixes the byte positions that readers and later patches depend on.
 */
#include "src/media/chunk_tracks.h"

#include "src/media/mp4_writer.h"

#include <algorithm>

namespace tovix::media {

namespace {

void append_zeros(Bytes& out, std::size_t n)
{
    out.insert(out.end(), n, 0);
}

void append_identity_matrix(Bytes& out)
{
    // The values are 16.16 fixed point except the last column, which is 2.30, so 0x40000000 there
    // also means 1.0.
    for (std::uint32_t v : { 0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u })
        append_u32(out, v);
}

// The start of every sample entry: 6 reserved bytes, data_reference_index 1.
Bytes sample_entry_start()
{
    return Bytes { 0, 0, 0, 0, 0, 0, 0, 1 };
}

Bytes stsd_with(BoxType entry_type, ByteView entry)
{
    Bytes payload;
    // The entry count, which must agree with the single entry appended after it.
    append_u32(payload, 1);
    append(payload, write_box(entry_type, entry));
    return write_full_box("stsd"_box, 0, 0, payload);
}

// The headers of a new track of one sample entry; the samples are the caller's.
void set_new_track_headers(Mp4Track& track, BoxType handler, Bytes tkhd, std::uint32_t timescale, Bytes media_header,
    BoxType entry_type, ByteView entry)
{
    track.tkhd = std::move(tkhd);
    track.mdhd = new_mdhd_payload(timescale);
    track.hdlr = new_hdlr_box(handler);
    track.minf_boxes = { std::move(media_header), new_dinf_box() };
    track.stsd = stsd_with(entry_type, entry);
    track.handler = handler;
    track.timescale = timescale;
}

}

Bytes new_mvhd_payload(std::uint32_t timescale)
{
    Bytes p;
    // Version 0 makes the times and duration 32-bit, for a payload of 100 bytes in all.
    append_zeros(p, 4 + 4 + 4); // version and flags, creation and modification times
    append_u32(p, timescale);
    append_u32(p, 0); // duration, filled in by the writer
    append_u32(p, 0x00010000); // rate 1.0
    append_u16(p, 0x0100); // volume 1.0
    append_zeros(p, 10);
    append_identity_matrix(p);
    append_zeros(p, 24);
    append_u32(p, 1); // next_track_ID
    return p;
}

Bytes new_tkhd_payload(std::uint32_t width, std::uint32_t height)
{
    Bytes p { 0, 0, 0, 3 }; // enabled, in movie
    append_zeros(p, 8);
    append_u32(p, 1); // track_ID
    append_zeros(p, 4);
    append_u32(p, 0); // duration
    append_zeros(p, 8);
    append_zeros(p, 2 + 2 + 2 + 2); // layer, alternate group, volume, reserved
    append_identity_matrix(p);
    // Sizes are 16.16 fixed point: 1920 becomes 0x07800000. The remainder keeps the whole part
    // within the upper 16 bits.
    append_u32(p, (width % 65'536) << 16);
    append_u32(p, (height % 65'536) << 16);
    return p;
}

Bytes new_mdhd_payload(std::uint32_t timescale)
{
    Bytes p;
    append_zeros(p, 12);
    append_u32(p, timescale);
    append_u32(p, 0);
    // Three letters of five bits each, counted from 'a' as 1: 21, 14 and 4 pack to 0x55C4.
    append(p, Bytes { 0x55, 0xC4 }); // "und"
    append_zeros(p, 2);
    return p;
}

Bytes new_hdlr_box(BoxType handler)
{
    Bytes p;
    append_u32(p, 0);
    append_u32(p, handler);
    append_zeros(p, 12);
    // Any handler other than "vide" gets the sound name. The name is stored with a terminating
    // zero, pushed below.
    std::string_view name = handler == "vide"_box ? "VideoHandler" : "SoundHandler";
    p.insert(p.end(), name.begin(), name.end());
    p.push_back(0);
    return write_full_box("hdlr"_box, 0, 0, p);
}

Bytes new_vmhd_box()
{
    return write_full_box("vmhd"_box, 0, 1, Bytes(8, 0));
}

Bytes new_smhd_box()
{
    return write_full_box("smhd"_box, 0, 0, Bytes(4, 0));
}

Bytes new_dinf_box()
{
    Bytes dref;
    append_u32(dref, 1);
    // Flag 1 says the media is in the same file as the movie box, so the entry carries no location
    // string.
    append(dref, write_full_box("url "_box, 0, 1, {}));
    return write_box("dinf"_box, write_full_box("dref"_box, 0, 0, dref));
}

Bytes write_esds_descriptor(std::uint8_t tag, ByteView payload)
{
    Bytes out { tag };
    std::uint64_t length = payload.size();
    int groups = 1;
    // Counts the 7-bit groups needed, at least one, so an empty payload still gets a length byte
    // of 0. The limit of 10 keeps the shift at 63 or less.
    while (groups < 10 && (length >> (7 * groups)) != 0)
        ++groups;
    // Highest group first, with the top bit set on all but the last: a length of 200 is written as
    // 0x81 0x48.
    for (int g = groups - 1; g >= 0; --g) {
        std::uint8_t byte = std::uint8_t((length >> (7 * g)) & 0x7F);
        out.push_back(g > 0 ? std::uint8_t(byte | 0x80) : byte);
    }
    append(out, payload);
    return out;
}

std::optional<Mp4Track> write_video_sample_entry(std::uint32_t width, std::uint32_t height, ByteView avcc,
    std::span<ChunkSpec const> chunks)
{
    // Decoding can only start at a key frame, so a track that began with another frame would not
    // be playable from its start.
    if (chunks.empty() || !chunks[0].key)
        return std::nullopt;
    std::size_t n = chunks.size();
    std::vector<std::int64_t> ticks(n);
    // Chunks arrive in decode order with presentation times, which may go up and down. The 128-bit
    // product keeps the multiplication from overflowing before the division.
    for (std::size_t i = 0; i < n; ++i)
        ticks[i] = std::int64_t(__int128(chunks[i].timestamp_us) * reencoded_video_timescale / 1'000'000);
    // The sorted presentation times serve as decode times, which must not decrease. Ticks 0,
    // 18000, 9000 give decode times 0, 9000, 18000 and composition offsets 0, 9000, -9000, so
    // decode time plus offset restores each frame's own time, counted from the earliest.
    std::vector<std::int64_t> sorted = ticks;
    std::sort(sorted.begin(), sorted.end());

    Mp4Track track;
    track.samples.resize(n);
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < n; ++i) {
        auto& sample = track.samples[i];
        sample.offset = offset;
        offset += chunks[i].size;
        sample.decode_time = std::uint64_t(sorted[i] - sorted[0]);
        sample.composition_offset = ticks[i] - sorted[i];
        // A duration is the gap to the next decode time. The last frame has no successor and
        // repeats the gap before it; a lone frame gets 3000 ticks, a thirtieth of a second. Equal
        // timestamps give a duration of 0.
        __int128 duration = n == 1 ? 3000
            : i + 1 < n           ? __int128(sorted[i + 1]) - sorted[i]
                                  : __int128(sorted[i]) - sorted[i - 1];
        if (duration > UINT32_MAX)
            return std::nullopt;
        sample.duration = std::uint32_t(duration);
        sample.sync = chunks[i].key;
        sample.size = chunks[i].size;
    }

    Bytes entry = sample_entry_start();
    // The fixed fields from here to pre_defined bring the entry to 78 bytes, or 86 with its box
    // header, which is where decoder_config_from_stsd looks for the avcC box.
    append_zeros(entry, 16);
    append_u16(entry, std::uint16_t(width));
    append_u16(entry, std::uint16_t(height));
    append_u32(entry, 0x00480000); // 72 dpi
    append_u32(entry, 0x00480000);
    append_u32(entry, 0);
    append_u16(entry, 1); // frame_count
    append_zeros(entry, 32); // compressorname
    append_u16(entry, 0x0018); // depth
    append_u16(entry, 0xFFFF); // pre_defined -1
    append(entry, write_box("avcC"_box, avcc));

    set_new_track_headers(track, "vide"_box, new_tkhd_payload(width, height), reencoded_video_timescale, new_vmhd_box(),
        "avc1"_box, entry);
    return track;
}

std::optional<Mp4Track> write_sound_sample_entry(std::uint32_t sample_rate, std::uint16_t channels, ByteView config,
    std::span<ChunkSpec const> chunks, std::uint64_t base)
{
    // The sample rate becomes the track's timescale, so it cannot be 0.
    if (chunks.empty() || sample_rate == 0 || config.empty())
        return std::nullopt;
    Mp4Track track;
    track.samples.resize(chunks.size());
    std::uint64_t offset = base;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        auto& sample = track.samples[i];
        sample.offset = offset;
        offset += chunks[i].size;
        // The timescale is the sample rate and each AAC frame counts as 1024 samples, so times
        // follow from the index alone and the chunk timestamps are not used. At 48000 Hz, frame 2
        // starts at tick 2048, about 42.7 ms.
        sample.decode_time = 1024 * std::uint64_t(i);
        sample.duration = 1024;
        sample.sync = true;
        sample.size = chunks[i].size;
    }

    // The nesting is 5 inside 4 inside 3, with 6 next to 4. Each inner descriptor is finished
    // first because its size enters the length of the outer one.
    Bytes specific = write_esds_descriptor(5, config);
    Bytes decoder { 0x40, 0x15, 0, 0, 0 };
    append_u32(decoder, 0);
    append_u32(decoder, 0);
    append(decoder, specific);
    Bytes es;
    append_u16(es, 1); // ES_ID
    es.push_back(0);
    append(es, write_esds_descriptor(4, decoder));
    append(es, write_esds_descriptor(6, Bytes { 2 }));
    Bytes esds = write_full_box("esds"_box, 0, 0, write_esds_descriptor(3, es));

    Bytes entry = sample_entry_start();
    append_zeros(entry, 8);
    append_u16(entry, channels);
    append_u16(entry, 16); // samplesize
    append_u16(entry, 0);
    append_u16(entry, 0);
    // A 16.16 field holds at most 65535 whole hertz, and shifting 96000 would lose its top bit.
    // Higher rates are capped here, while the media header's timescale keeps the full value.
    append_u32(entry, std::min<std::uint32_t>(sample_rate, 65'535) << 16);
    append(entry, esds);

    auto tkhd = new_tkhd_payload(0, 0);
    // Volume 1.0 at payload offset 36.
    tkhd[36] = 0x01;
    tkhd[37] = 0x00;
    set_new_track_headers(track, "soun"_box, std::move(tkhd), sample_rate, new_smhd_box(), "mp4a"_box, entry);
    return track;
}

}
