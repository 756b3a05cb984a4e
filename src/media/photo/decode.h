#pragma once

// Decoding a photo with the decoder its kind names (never the library's own
// guess), within the pixel and memory limits. Failures keep no detail: the
// page only learns that the photo is unreadable.

#include "src/media/photo/image.h"
#include "src/media/photo/kind.h"

#include <span>

namespace tovix::media::photo {

using ByteSpan = std::span<std::uint8_t const>;

std::optional<DecodedPhoto> decode_photo(ImageKind, ByteSpan);

std::optional<DecodedPhoto> decode_jpeg(ByteSpan);
std::optional<DecodedPhoto> decode_png(ByteSpan);
std::optional<DecodedPhoto> decode_webp(ByteSpan);
// The first frame, on a transparent canvas of the screen size.
std::optional<DecodedPhoto> decode_gif(ByteSpan);
std::optional<DecodedPhoto> decode_bmp(ByteSpan);
std::optional<DecodedPhoto> decode_tiff(ByteSpan);

// A pixel buffer of the size, or none when the image is refused or the
// buffer would pass the decoder memory limit.
std::optional<Image> allocate_image(std::uint64_t width, std::uint64_t height, PixelLayout);

}
