// The Matroska probe and decode window over outside bytes.

#include "src/media/matroska.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace tovix::media;
    ByteView bytes(data, size);
    // Dumping the result also runs the JSON conversion on whatever values the input produced.
    if (auto probe = trim_points_matroska(bytes); probe && *probe)
        (void)to_json(**probe).dump();
    BufferSource source(bytes);
    // The windows are an ordinary second, an unbounded span from a later start, and the largest
    // start with no span, to reach the limits of the time arithmetic.
    for (auto [start, span] : { std::pair<std::uint64_t, std::uint64_t> { 0, 1000 }, { 500, UINT64_MAX }, { UINT64_MAX, 0 } }) {
        auto plan = decode_window_matroska(source, start, span);
        if (!plan || !*plan)
            continue;
        auto const& samples = (*plan)->samples;
        // A returned plan must start decoding at a key frame stamped 0; an error or no plan is an
        // acceptable answer to malformed input.
        if (samples.empty() || !samples.front().key || samples.front().timestamp_us != 0)
            std::abort();
        for (auto const& sample : samples) {
            if (sample.offset > size || size - sample.offset < sample.size)
                std::abort();
        }
    }
    return 0;
}
