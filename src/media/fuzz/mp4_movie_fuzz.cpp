// The movie model, windows and needed ranges over outside bytes.

#include "src/media/needed_ranges.h"
#include "src/media/windows.h"

#include <cstdlib>

// Reads arbitrary bytes as a movie, selects windows from its video tracks and computes needed
// ranges, aborting when a window is empty or does not open on a sync sample, or when ranges are
// out of order or too close.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace tovix::media;
    ByteView bytes(data, size);
    BufferSource source(bytes);
    auto movie = read_movie(source, size + 1000);
    if (movie && *movie) {
        for (auto const& track : (*movie)->tracks) {
            if (track.handler != "vide"_box)
                continue;
            // The pairs with UINT64_MAX make start plus span pass 64 bits, as 500 + UINT64_MAX
            // does.
            for (auto [start, span] : { std::pair<std::uint64_t, std::uint64_t> { 0, 1000 }, { 500, UINT64_MAX }, { UINT64_MAX, 1 } }) {
                auto window = select_video_window(track, start, span);
                if (!window)
                    continue;
                if (window->samples.empty() || !window->samples.front().sync)
                    std::abort();
                (void)select_audio_windows(**movie, track, *window, 0);
            }
        }
    }
    auto ranges = needed_ranges(bytes, size, 0, 2000);
    if (ranges && *ranges) {
        for (std::size_t i = 1; i < (*ranges)->size(); ++i) {
            // Two ranges no further apart than the gap belong in one range.
            if ((**ranges)[i].start <= (**ranges)[i - 1].end + range_merge_gap)
                std::abort();
        }
    }
    return 0;
}
