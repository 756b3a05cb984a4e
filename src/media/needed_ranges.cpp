/*
 * Turns a time window over a movie into a short, sorted list of half-open byte ranges. The video
 * samples are chosen first, the audio windows are derived from them, and both feed one list that
 * is sorted and then merged.
 */
#include "src/media/needed_ranges.h"

#include "src/media/windows.h"

#include <algorithm>

namespace tovix::media {

Maybe<std::vector<ByteRange>> needed_ranges(ByteView moov, std::uint64_t file_size, std::uint64_t start_ms,
    std::uint64_t max_ms)
{
    BufferSource source(moov);
    auto movie = TRY(read_movie(source, file_size));
    if (!movie)
        return std::nullopt;
    auto video = std::ranges::find(movie->tracks, "vide"_box, &Mp4Track::handler);
    if (video == movie->tracks.end())
        return std::nullopt;
    auto window = select_video_window(*video, start_ms, max_ms);
    if (!window)
        return std::nullopt;

    std::vector<ByteRange> ranges;
    for (auto const& sample : window->samples)
        ranges.push_back({ sample.offset, sample.offset + sample.size });
    for (auto const& audio : select_audio_windows(*movie, *video, *window, 0)) {
        for (auto const& sample : audio.samples)
            ranges.push_back({ sample.offset, sample.offset + sample.size });
    }
    // The merge below looks back at the last range alone, so it needs the list ordered by start;
    // the defaulted comparison does that.
    std::ranges::sort(ranges);
    std::vector<ByteRange> merged;
    for (auto const& range : ranges) {
        // With a gap of 65,536, [0, 100) and [65636, 70000) become [0, 70000), while a start of
        // 65637 opens a new range. The max keeps a range nested in a longer one from shortening
        // it.
        if (!merged.empty() && range.start <= saturating_add(merged.back().end, range_merge_gap))
            merged.back().end = std::max(merged.back().end, range.end);
        else
            merged.push_back(range);
    }
    return merged;
}

nlohmann::json to_json(std::vector<ByteRange> const& ranges)
{
    auto list = nlohmann::json::array();
    for (auto const& range : ranges)
        list.push_back({ range.start, range.end });
    return list;
}

}
