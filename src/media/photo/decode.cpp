/*
 * Gives the channel count and sample size of each pixel layout, allocates pixel buffers under the
 * shared limits, and hands a photo to the decoder of its kind.
 */
#include "src/media/photo/decode.h"

namespace tovix::media::photo {

unsigned channels_of(PixelLayout layout)
{
    switch (layout) {
    case PixelLayout::Grey8:
    case PixelLayout::Grey16:
        return 1;
    case PixelLayout::GreyAlpha8:
    case PixelLayout::GreyAlpha16:
        return 2;
    case PixelLayout::Rgb8:
    case PixelLayout::Rgb16:
    case PixelLayout::RgbF32:
        return 3;
    case PixelLayout::Rgba8:
    case PixelLayout::Rgba16:
    case PixelLayout::RgbaF32:
        return 4;
    }
    return 0;
}

unsigned sample_bytes_of(PixelLayout layout)
{
    switch (layout) {
    case PixelLayout::Grey8:
    case PixelLayout::GreyAlpha8:
    case PixelLayout::Rgb8:
    case PixelLayout::Rgba8:
        return 1;
    case PixelLayout::Grey16:
    case PixelLayout::GreyAlpha16:
    case PixelLayout::Rgb16:
    case PixelLayout::Rgba16:
        return 2;
    case PixelLayout::RgbF32:
    case PixelLayout::RgbaF32:
        return 4;
    }
    return 0;
}

bool has_alpha(PixelLayout layout)
{
    // An even count, 2 or 4, means grey or RGB with alpha added; a new layout has to keep to that.
    return channels_of(layout) % 2 == 0;
}

std::optional<Image> allocate_image(std::uint64_t width, std::uint64_t height, PixelLayout layout)
{
    if (refused_size(width, height))
        return std::nullopt;
    std::uint64_t bytes = width * height * channels_of(layout) * sample_bytes_of(layout);
    // This can refuse what the pixel limit admits: 67,108,864 pixels at 4 bytes fill the limit
    // exactly and pass, but at the 6 bytes of Rgb16 no more than 44,739,242 pixels do.
    if (bytes > max_decoder_memory)
        return std::nullopt;
    Image image { std::uint32_t(width), std::uint32_t(height), layout, {} };
    // The new bytes are zero, which decode_gif relies on for its transparent canvas.
    image.pixels.resize(bytes);
    return image;
}

std::optional<DecodedPhoto> decode_photo(ImageKind kind, ByteSpan bytes)
{
    switch (kind) {
    case ImageKind::Jpeg:
        return decode_jpeg(bytes);
    case ImageKind::Png:
        return decode_png(bytes);
    case ImageKind::WebP:
        return decode_webp(bytes);
    case ImageKind::Gif:
        return decode_gif(bytes);
    case ImageKind::Bmp:
        return decode_bmp(bytes);
    case ImageKind::Tiff:
        return decode_tiff(bytes);
    case ImageKind::Heif:
        // A recognised HEIF file gives the same result as a failed decode.
        return std::nullopt;
    }
    return std::nullopt;
}

}
