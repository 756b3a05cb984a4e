// The photo decoders over outside bytes, each file through the decoder its
// first bytes name; small results are re-encoded too.

#include "src/media/photo/decode.h"
#include "src/media/photo/encode.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace tovix::media::photo;
    ByteSpan bytes(data, size);
    auto kind = sniff_image_kind(bytes);
    if (!kind)
        return 0;
    auto photo = decode_photo(*kind, bytes);
    if (!photo)
        return 0;
    auto const& image = photo->image;
    if (image.pixels.size() != image.row_bytes() * image.height)
        std::abort();
    if (std::uint64_t(image.width) * image.height <= 65'536 && !reencode_photo_jpeg(std::move(*photo)))
        std::abort();
    return 0;
}
