/*
 * Chooses which samples a time window keeps, for the video track and for the sound that goes with
 * it. The video choice sets the start and end to which the audio choice is fitted. Both return
 * views into the tracks' samples, so the movie must outlive the results.
 */
#include "src/media/windows.h"

namespace tovix::media {

namespace {

using u128 = unsigned __int128;

std::uint64_t to_ms(std::uint64_t time, std::uint32_t timescale)
{
    return mul_div(time, 1000, timescale);
}

}

std::optional<SampleWindow> select_video_window(Mp4Track const& track, std::uint64_t start_ms, std::uint64_t max_ms)
{
    auto const& samples = track.samples;
    std::uint32_t ts = track.timescale;
    if (samples.empty())
        return std::nullopt;
    std::optional<std::size_t> key;
    for (std::size_t i = samples.size(); i-- > 0;) {
        if (samples[i].sync && to_ms(samples[i].decode_time, ts) <= start_ms) {
            key = i;
            break;
        }
    }
    if (!key) {
        // With no sync sample at or before the start, the first one after it is used.
        for (std::size_t i = 0; i < samples.size() && !key; ++i) {
            if (samples[i].sync)
                key = i;
        }
    }
    if (!key)
        return std::nullopt;
    std::uint64_t d = samples[*key].decode_time;
    std::uint64_t lead = 0;
    if (start_ms != to_ms(d, ts)) {
        std::uint64_t start = mul_div(start_ms, ts, 1000);
        lead = start > d ? start - d : 0;
    }
    // At 90000 units a second, a key at 90000, start_ms 1500 and max_ms 2000 give a lead of 45000
    // and a limit of 225000, so samples ending by 315000 stay.
    std::uint64_t limit = saturating_add(lead, mul_div(max_ms, ts, 1000));
    std::size_t last = *key;
    while (last < samples.size() && u128(samples[last].decode_time - d) + samples[last].duration <= limit)
        ++last;
    if (last == *key)
        return std::nullopt;
    std::uint64_t end = samples[last - 1].decode_time + samples[last - 1].duration;
    // Samples that all end by the requested start would leave nothing to show.
    if (end - d <= lead)
        return std::nullopt;
    return SampleWindow { std::span(samples).subspan(*key, last - *key), d, lead, end };
}

std::vector<TrackWindow> select_audio_windows(Mp4Movie const& movie, Mp4Track const& video, SampleWindow const& window,
    std::size_t source)
{
    std::vector<TrackWindow> windows;
    // Times are compared by cross-multiplying in 128 bits, which avoids rounding: for a window
    // start of 90000 at 90000 a second, sound at 48000 skips sample time 47104 and keeps 48128.
    u128 vts = video.timescale;
    for (auto const& track : movie.tracks) {
        if (track.handler != "soun"_box || track.samples.empty())
            continue;
        u128 ats = track.timescale;
        auto const& samples = track.samples;
        std::size_t first = 0;
        while (first < samples.size() && u128(samples[first].decode_time) * vts < u128(window.start) * ats)
            ++first;
        if (first == samples.size())
            continue;
        std::size_t last = first;
        while (last < samples.size()
            && (u128(samples[last].decode_time) + samples[last].duration) * vts <= u128(window.end) * ats)
            ++last;
        if (last == first)
            continue;
        // Continuing that example with a lead of 45000, the wanted start is 135000 * 48000 / 90000
        // = 72000, so the sound's lead is 23872.
        std::uint64_t start = saturate_u64((u128(window.start) + window.lead) * ats / vts);
        std::uint64_t lead = start > samples[first].decode_time ? start - samples[first].decode_time : 0;
        windows.push_back({ &track, std::span(samples).subspan(first, last - first), source, lead });
    }
    return windows;
}

}
