// The video probe over outside bytes.

#include "src/media/probe.h"

#include <cstdlib>

// Probes arbitrary bytes as a video and builds the JSON of a result, aborting when a non-empty
// per-second byte table does not start at 0 or has too many entries.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace tovix::media;
    auto probe = probe_video_bytes(ByteView(data, size));
    if (probe && *probe) {
        auto const& table = (*probe)->bytes_by_second;
        if (!table.empty() && (table.front() != 0 || table.size() > max_bytes_by_second + 1))
            std::abort();
        (void)to_json(**probe).dump();
    }
    return 0;
}
