/*
 * Reads the tables of a video held in memory and sums them up for trimming, without decoding any
 * picture or sound. The first bytes choose between the Matroska reader and the MP4 one here. The
 * MP4 path walks the tracks of the moov once: the first video track gives duration and keyframes,
 * the sound tracks can only take compatibility away, and both kinds add their sample sizes to one
 * shared table of seconds. That table becomes running totals at the end, and to_json turns the
 * result into the page's field names.
 */
#include "src/media/probe.h"

#include "src/media/matroska.h"
#include "src/media/display_size.h"
#include "src/media/movie.h"

#include <array>

namespace tovix::media {

namespace {

constexpr std::array<std::uint8_t, 4> ebml_magic { 0x1A, 0x45, 0xDF, 0xA3 };

// The stsd of an mdia, re-encoded; absent without minf, stbl or stsd.
Maybe<Bytes> copy_track_stsd(ByteSource& source, BoxSpan const& mdia)
{
    auto stbl = TRY(find_stbl(source, mdia));
    if (!stbl)
        return std::nullopt;
    auto stsd = first_of(TRY(list_boxes_in(source, *stbl)), "stsd"_box);
    if (!stsd)
        return std::nullopt;
    return TRY(copy_box(source, *stsd));
}

// Adds the track's sample sizes to the per-second table; false when they
// cannot be read.
Result<bool> add_track_bytes_by_second(ByteSource& source, BoxSpan const& mdia,
    std::optional<TrackTimes> const& times, std::vector<std::uint64_t>& per_second)
{
    if (!times)
        return false;
    auto stbl = TRY(find_stbl(source, mdia));
    if (!stbl)
        return false;
    auto stsz = TRY(read_table(source, TRY(list_boxes_in(source, *stbl)), "stsz"_box));
    if (!stsz)
        return false;
    // Fails unless stsz counts exactly as many samples as the time tables gave, so the index in
    // the loop below fits both.
    auto sizes = parse_sample_sizes(*stsz, times->samples.size());
    if (!sizes)
        return false;
    // Decode times never go down within a track, so testing the last sample bounds them all, and
    // with them the size of per_second. Every check comes before the loop, so a track that fails
    // adds nothing.
    if (!times->samples.empty() && times->samples.back().decode_time / times->timescale >= max_bytes_by_second)
        return false;
    for (std::size_t i = 0; i < times->samples.size(); ++i) {
        // A sample counts whole in the second where its decoding starts: time 45000 at timescale
        // 30000 falls in second 1. The table grows only when needed, since an earlier track may
        // already have filled it further.
        std::uint64_t second = times->samples[i].decode_time / times->timescale;
        if (per_second.size() <= second)
            per_second.resize(second + 1, 0);
        per_second[second] += (*sizes)[i];
    }
    return true;
}

}

// Uses decode times and leaves composition offsets out: a sync sample at 180000 with timescale
// 90000 gives 2000.
std::vector<std::uint64_t> keyframe_times_ms(std::vector<Mp4Sample> const& samples, std::uint32_t timescale)
{
    std::vector<std::uint64_t> times;
    for (auto const& sample : samples) {
        if (sample.sync)
            times.push_back(mul_div(sample.decode_time, 1000, timescale));
    }
    return times;
}

// Expects the whole stsd box with its header: 8 bytes of header, 4 of version and flags, 4 of
// entry count and 4 of entry size put the first entry's type at 20. Later entries are not looked
// at.
bool is_avc_sample_entry(ByteView stsd)
{
    if (stsd.size() < 24)
        return false;
    BoxType type = be32(stsd.data() + 20);
    return type == "avc1"_box || type == "avc3"_box;
}

bool is_aac_sample_entry(ByteView stsd)
{
    if (stsd.size() < 24 || be32(stsd.data() + 20) != "mp4a"_box)
        return false;
    // The esds box is searched for byte by byte, so the fields and boxes before it need no
    // parsing.
    std::size_t i = 0;
    while (i + 4 <= stsd.size() && be32(stsd.data() + i) != "esds"_box)
        ++i;
    if (i + 4 > stsd.size())
        return false;
    // Steps over the type just found and the 4 bytes of version and flags, to the first
    // descriptor's tag.
    std::size_t p = i + 8;
    // A descriptor's length: 1 to 4 bytes, the top bit announcing another.
    auto skip_length = [&]() {
        for (int n = 0; n < 4; ++n) {
            if (p >= stsd.size())
                return false;
            if (!(stsd[p++] & 0x80))
                return true;
        }
        return true;
    };
    if (p >= stsd.size() || stsd[p++] != 3 || !skip_length())
        return false;
    // p is at most the size here, because skip_length tests before each step, so the subtraction
    // cannot wrap.
    if (stsd.size() - p < 3)
        return false;
    // After the 2-byte stream id, the flags tell which optional fields follow: 2 bytes for 0x80, a
    // length byte with its text for 0x40, 2 bytes for 0x20. These jumps may carry p past the end;
    // the tests that follow catch it before the next read.
    std::uint8_t flags = stsd[p + 2];
    p += 3;
    if (flags & 0x80)
        p += 2;
    if (flags & 0x40) {
        if (p >= stsd.size())
            return false;
        p += 1 + stsd[p];
    }
    if (flags & 0x20)
        p += 2;
    if (p >= stsd.size() || stsd[p++] != 4 || !skip_length() || p >= stsd.size())
        return false;
    std::uint8_t object_type = stsd[p];
    // 0x40 is MPEG-4 audio; 0x66 to 0x68 are the MPEG-2 AAC profiles.
    return object_type == 0x40 || object_type == 0x66 || object_type == 0x67 || object_type == 0x68;
}

Maybe<VideoProbe> trim_points_mp4(ByteView bytes)
{
    BufferSource source(bytes);
    auto moov = TRY(find_box(source, 0, bytes.size(), "moov"_box));
    if (!moov)
        return std::nullopt;
    auto children = TRY(list_boxes_in(source, *moov));

    VideoProbe probe { .container = "mp4" };
    auto size = TRY(video_display_size(source, children));
    if (!size)
        return std::nullopt;
    probe.width = size->width;
    probe.height = size->height;

    // One budget for the whole probe, and each track's times read once.
    SampleBudget budget;
    bool all_sizes = true;
    bool audio_compatible = true;
    bool video_compatible = false;
    bool have_video = false;
    std::vector<std::uint64_t> per_second;
    for (auto const& trak : children) {
        if (trak.type != "trak"_box)
            continue;
        auto mdia = TRY(find_box_in(source, trak, "mdia"_box));
        if (!mdia)
            continue;
        auto handler = TRY(read_handler(source, *mdia));
        if (handler != "vide"_box && handler != "soun"_box)
            continue;
        auto times = TRY(read_sample_times(source, *mdia, budget));
        // A track without readable sizes does not end the probe; it only leaves bytes_by_second
        // empty.
        if (!TRY(add_track_bytes_by_second(source, *mdia, times, per_second)))
            all_sizes = false;
        // Later video tracks add their bytes above but change neither duration, keyframes nor
        // compatibility.
        if (handler == "vide"_box && !have_video) {
            if (!times)
                return std::nullopt;
            have_video = true;
            auto stsd = TRY(copy_track_stsd(source, *mdia));
            video_compatible = stsd && is_avc_sample_entry(*stsd);
            std::uint64_t total = 0;
            for (auto const& sample : times->samples)
                total += sample.duration;
            probe.duration_ms = mul_div(total, 1000, times->timescale);
            probe.keyframes_ms = keyframe_times_ms(times->samples, times->timescale);
        }
        // A file without sound stays compatible, while a single sound track that is not AAC is
        // enough to clear it.
        if (handler == "soun"_box) {
            auto stsd = TRY(copy_track_stsd(source, *mdia));
            if (!stsd || !is_aac_sample_entry(*stsd))
                audio_compatible = false;
        }
    }
    if (!have_video)
        return std::nullopt;
    probe.compatible = video_compatible && audio_compatible;
    // Running totals with a leading 0: seconds of 100, 50 and 70 bytes give 0, 100, 150, 220. The
    // bytes from second 1 up to second 3 are then 220 - 100 = 120.
    if (all_sizes) {
        probe.bytes_by_second.reserve(per_second.size() + 1);
        std::uint64_t sum = 0;
        probe.bytes_by_second.push_back(0);
        for (auto bytes_in_second : per_second)
            probe.bytes_by_second.push_back(sum += bytes_in_second);
    }
    return probe;
}

Maybe<VideoProbe> probe_video_bytes(ByteView bytes)
{
    // The size test keeps the comparison from reading past a very short input, which goes to the
    // MP4 reader like everything else without this magic.
    if (bytes.size() > 3 && std::equal(ebml_magic.begin(), ebml_magic.end(), bytes.begin()))
        return trim_points_matroska(bytes);
    return trim_points_mp4(bytes);
}

nlohmann::ordered_json to_json(VideoProbe const& probe)
{
    return {
        { "durationMs", probe.duration_ms },
        { "keyframesMs", probe.keyframes_ms },
        { "width", probe.width },
        { "height", probe.height },
        { "compatible", probe.compatible },
        { "container", probe.container },
        { "bytesBySecond", probe.bytes_by_second },
    };
}

}
