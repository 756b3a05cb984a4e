// PNG decoding through libpng, from memory, with its chunk limits set so a
// hostile file cannot make it allocate more than the decoder limit.

#include "src/media/photo/decode.h"
#include "src/media/photo/exif.h"

#include <bit>
#include <cstring>
#include <png.h>

namespace tovix::media::photo {

namespace {

// The position never passes the size of the bytes, so the subtraction in read_cb cannot wrap.
struct PngReader {
    ByteSpan bytes;
    std::size_t position { 0 };
};

void read_cb(png_structp png, png_bytep out, png_size_t length)
{
    auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
    // libpng expects the full length or an error. png_error does not return, so a short read never
    // reaches the copy.
    if (reader->bytes.size() - reader->position < length)
        png_error(png, "truncated");
    std::memcpy(out, reader->bytes.data() + reader->position, length);
    reader->position += length;
}

// libpng requires that this does not return; it jumps to the setjmp in decode_png.
void error_cb(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void warning_cb(png_structp, png_const_charp) { }

// Holds everything a decode allocates, so that the destructor releases it on each return from
// decode_png, including the one after a jump.
struct PngDecoder {
    png_structp png { nullptr };
    png_infop info { nullptr };
    PngReader reader {};
    DecodedPhoto photo {};
    std::vector<png_bytep> rows {};

    ~PngDecoder() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

void read_orientation(PngDecoder& d)
{
    png_uint_32 length = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(d.png, d.info, &length, &exif) && exif)
        d.photo.orientation = exif_orientation({ exif, length });
}

bool decode_into(PngDecoder& d)
{
    auto* png = d.png;
    auto* info = d.info;
    png_read_info(png, info);
    png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    if (refused_size(width, height))
        return false;
    read_orientation(d);
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profile_length = 0;
    // The profile belongs to libpng's info struct and goes away with it, so it is copied.
    if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_length) && profile)
        d.photo.icc_profile = Bytes(profile, profile + profile_length);

    int colour = png_get_color_type(png, info);
    int depth = png_get_bit_depth(png, info);
    // These steps bring every file to 8 or 16 bits and one to four channels: palettes become RGB,
    // small grey depths become 8 bits, and tRNS transparency becomes an alpha channel.
    if (colour == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(png);
    // PNG stores 16-bit samples high byte first, while Image holds them in native order.
    if (depth == 16 && std::endian::native == std::endian::little)
        png_set_swap(png);
    png_set_interlace_handling(png);
    // Has to follow all the transforms: the channels, depth and row size read below then describe
    // the output, not the file.
    png_read_update_info(png, info);

    unsigned channels = png_get_channels(png, info);
    bool wide = png_get_bit_depth(png, info) == 16;
    static constexpr PixelLayout narrow_layouts[] = { PixelLayout::Grey8, PixelLayout::GreyAlpha8, PixelLayout::Rgb8, PixelLayout::Rgba8 };
    static constexpr PixelLayout wide_layouts[] = { PixelLayout::Grey16, PixelLayout::GreyAlpha16, PixelLayout::Rgb16, PixelLayout::Rgba16 };
    if (channels < 1 || channels > 4)
        return false;
    // An 8-bit grey file with tRNS has two channels here, so index 1 picks GreyAlpha8.
    auto image = allocate_image(width, height, (wide ? wide_layouts : narrow_layouts)[channels - 1]);
    // libpng writes whole rows through bare pointers, so a row longer than the image's would
    // overrun the buffer.
    if (!image || png_get_rowbytes(png, info) != image->row_bytes())
        return false;
    d.photo.image = std::move(*image);
    d.rows.resize(height);
    // The pointers lead into the image's own buffer, which must not be resized or replaced until
    // reading is done.
    for (png_uint_32 y = 0; y < height; ++y)
        d.rows[y] = d.photo.image.pixels.data() + d.photo.image.row_bytes() * y;
    png_read_image(png, d.rows.data());
    png_read_end(png, info);
    // An eXIf chunk may also follow the image data.
    read_orientation(d);
    return true;
}

}

std::optional<DecodedPhoto> decode_png(ByteSpan bytes)
{
    PngDecoder d;
    d.reader = { bytes };
    d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, error_cb, warning_cb);
    if (!d.png)
        return std::nullopt;
    d.info = png_create_info_struct(d.png);
    if (!d.info)
        return std::nullopt;
    // Any libpng error from here on returns to this point with a nonzero value. It must come
    // before decode_into, whose calls report failure that way.
    if (setjmp(png_jmpbuf(d.png)))
        return std::nullopt;
    png_set_read_fn(d.png, &d.reader, read_cb);
    // Width and height have no limit of their own; their product does.
    png_set_user_limits(d.png, 0x7FFFFFFF, 0x7FFFFFFF);
    // Caps a single chunk's memory, while the next call caps how many ancillary chunks are kept.
    png_set_chunk_malloc_max(d.png, max_decoder_memory);
    png_set_chunk_cache_max(d.png, 1000);
    // Skips libpng's comparison of an embedded profile with the known sRGB ones.
    png_set_option(d.png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    png_set_crc_action(d.png, PNG_CRC_DEFAULT, PNG_CRC_DEFAULT);
    if (!decode_into(d))
        return std::nullopt;
    return std::move(d.photo);
}

}
