#pragma once

// What a photo file is, told by its first bytes alone.

#include <cstdint>
#include <optional>
#include <span>

namespace tovix::media::photo {

enum class ImageKind : std::uint8_t { Jpeg, Png, WebP, Gif, Bmp, Tiff, Heif };

// None when the bytes are not an image.
std::optional<ImageKind> sniff_image_kind(std::span<std::uint8_t const>);
// An MP4 whose major brand is one of the video brands we accept.
bool sniff_mp4_brand(std::span<std::uint8_t const>);

}
