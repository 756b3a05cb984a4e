// Stripping over outside bytes: the plan never changes the length, and any
// piece size gives the same bytes as one whole read.

#include "src/media/strip.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace tovix::media;
    ByteView bytes(data, size);
    BufferSource source(bytes);
    auto plan = plan_mp4_strip(source, 3'800'000'000);
    if (!plan || !*plan)
        return 0;
    for (auto const& patch : ***plan) {
        if (patch.start > patch.end || patch.end > size || (patch.fill && patch.fill->size() != patch.end - patch.start))
            std::abort();
    }
    Bytes whole(size), pieces;
    auto reader = StripReader::over_bytes(bytes, **plan);
    if (*reader.read(whole) != size)
        std::abort();
    auto again = StripReader::over_bytes(bytes, **plan);
    std::uint8_t buffer[7];
    std::size_t piece = 1 + size % 7;
    while (auto n = *again.read(std::span(buffer, piece)))
        pieces.insert(pieces.end(), buffer, buffer + n);
    if (pieces != whole)
        std::abort();
    return 0;
}
