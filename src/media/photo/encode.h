#pragma once

// Re-encoding a decoded photo as a clean JPEG: upright, within 2048 x 2048,
// flattened onto white, in sRGB, at the best quality of the ladder that stays
// within 3 MiB. Only pixels are written: no EXIF, profile or comment.

#include "src/media/photo/image.h"

#include <functional>

namespace tovix::media::photo {

inline constexpr std::uint32_t max_photo_side = 2048;
inline constexpr std::size_t max_photo_bytes = 3'145'728;
inline constexpr int quality_ladder[] = { 92, 86, 80, 72 };

// 8-bit RGB pixels (row after row) to a baseline JPEG; none on failure.
using JpegEncoder = std::function<std::optional<Bytes>(Image const& rgb, int quality)>;

std::optional<Bytes> encode_jpeg(Image const& rgb, int quality);

// The size an image is fitted to: unchanged when both sides are within
// max_photo_side, else scaled by min(2048 / w, 2048 / h) and rounded.
std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height);

Image flatten_to_rgb8(Image);
// Converts in place from the profile to sRGB; pixels stay as they are when
// the profile does not parse or gives no 8-bit RGB transform.
void convert_to_srgb(Image& rgb, Bytes const& icc_profile);

// The first ladder step within max_photo_bytes, else the last step's result.
std::optional<Bytes> encode_with_ladder(Image const& rgb, JpegEncoder const& = encode_jpeg);

std::optional<Bytes> reencode_photo_jpeg(DecodedPhoto, JpegEncoder const& = encode_jpeg);

}
