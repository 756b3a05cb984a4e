#pragma once

// Decoded photos as the decoders hand them over: pixels in the decoder's own
// layout, the embedded colour profile and the EXIF orientation.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tovix::media::photo {

using Bytes = std::vector<std::uint8_t>;

enum class PixelLayout : std::uint8_t {
    Grey8,
    GreyAlpha8,
    Rgb8,
    Rgba8,
    Grey16,
    GreyAlpha16,
    Rgb16,
    Rgba16,
    RgbF32,
    RgbaF32,
};

unsigned channels_of(PixelLayout);
// Bytes of one channel value: 1, 2 or 4.
unsigned sample_bytes_of(PixelLayout);
bool has_alpha(PixelLayout);

// Pixels row after row without padding; 16-bit samples in native byte order.
struct Image {
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    PixelLayout layout { PixelLayout::Rgb8 };
    Bytes pixels {};

    std::size_t pixel_bytes() const { return std::size_t(channels_of(layout)) * sample_bytes_of(layout); }
    std::size_t row_bytes() const { return pixel_bytes() * width; }
};

// The eight EXIF orientations, by their tag values 1 to 8: how the stored
// pixels must be turned to show upright.
enum class Orientation : std::uint8_t {
    Upright = 1,
    FlipHorizontal = 2,
    Rotate180 = 3,
    FlipVertical = 4,
    Rotate90FlipHorizontal = 5, // transpose
    Rotate90 = 6,
    Rotate270FlipHorizontal = 7, // transverse
    Rotate270 = 8,
};

struct DecodedPhoto {
    Image image;
    std::optional<Bytes> icc_profile;
    Orientation orientation { Orientation::Upright };
};

// Limits every decoder works within.
inline constexpr std::uint64_t max_photo_pixels = 67'108'864;
inline constexpr std::uint64_t max_decoder_memory = 268'435'456;

// Empty images and images above the pixel limit are refused before decoding.
inline bool refused_size(std::uint64_t width, std::uint64_t height)
{
    return width == 0 || height == 0 || width * height > max_photo_pixels;
}

}
