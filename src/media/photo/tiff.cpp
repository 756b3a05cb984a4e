// TIFF decoding through libtiff on memory. Pixels come through TIFFRGBAImage
// in their stored order (its own orientation handling is turned off: it
// cannot transpose); the orientation tag is applied with every other kind.

#include "src/media/photo/decode.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <tiffio.h>

namespace tovix::media::photo {

static_assert(std::endian::native == std::endian::little, "the RGBA raster is read as bytes in memory order");

namespace {

// Read cursor over the caller's bytes. libtiff gets its address as the handle, and the callbacks
// that need data cast it back. After a seek, position may lie past the end; read_cb then gives 0
// bytes.
struct TiffReader {
    ByteSpan bytes;
    std::uint64_t position { 0 };
};

tmsize_t read_cb(thandle_t handle, void* out, tmsize_t length)
{
    auto* reader = static_cast<TiffReader*>(handle);
    if (length <= 0 || reader->position >= reader->bytes.size())
        return 0;
    // A request that runs past the end is cut short: 10 bytes asked for at position 95 of 100 give
    // 5.
    std::size_t n = std::min<std::uint64_t>(std::uint64_t(length), reader->bytes.size() - reader->position);
    std::memcpy(out, reader->bytes.data() + reader->position, n);
    reader->position += n;
    return tmsize_t(n);
}

tmsize_t write_cb(thandle_t, void*, tmsize_t) { return -1; }

toff_t seek_cb(thandle_t handle, toff_t offset, int whence)
{
    auto* reader = static_cast<TiffReader*>(handle);
    // The offset is unsigned, so a step backwards arrives as a huge number and the addition wraps
    // round to the right position. A whence other than SEEK_CUR and SEEK_END counts from the
    // start.
    std::uint64_t base = whence == SEEK_CUR ? reader->position : whence == SEEK_END ? reader->bytes.size() : 0;
    reader->position = base + offset;
    return reader->position;
}

int close_cb(thandle_t) { return 0; }
toff_t size_cb(thandle_t handle) { return static_cast<TiffReader*>(handle)->bytes.size(); }
int map_cb(thandle_t, void**, toff_t*) { return 0; }
void unmap_cb(thandle_t, void*, toff_t) { }
// Returning 1 tells libtiff the message is dealt with, so its global handlers are not called.
int silent_cb(TIFF*, void*, char const*, char const*, va_list) { return 1; }

struct TiffFile {
    TIFF* tiff { nullptr };
    TIFFOpenOptions* options { TIFFOpenOptionsAlloc() };
    ~TiffFile()
    {
        if (tiff)
            TIFFClose(tiff);
        TIFFOpenOptionsFree(options);
    }
};

// Turns colours stored multiplied by alpha back into straight ones, rounded to nearest: 64 at
// alpha 128 becomes (64 * 255 + 64) / 128 = 128. A colour greater than its alpha would go past 255
// and is capped. Alpha 0 is skipped because it would divide by zero, and 255 because nothing would
// change.
void unpremultiply(Image& rgba)
{
    for (std::size_t i = 0; i < rgba.pixels.size(); i += 4) {
        unsigned a = rgba.pixels[i + 3];
        if (a == 0 || a == 255)
            continue;
        for (int c = 0; c < 3; ++c)
            rgba.pixels[i + c] = std::uint8_t(std::min(255u, (rgba.pixels[i + c] * 255u + a / 2) / a));
    }
}

}

std::optional<DecodedPhoto> decode_tiff(ByteSpan bytes)
{
    // Declared before file so that it is destroyed after it: libtiff holds its address until
    // TIFFClose.
    TiffReader reader { bytes };
    TiffFile file;
    if (!file.options)
        return std::nullopt;
    TIFFOpenOptionsSetMaxSingleMemAlloc(file.options, tmsize_t(max_decoder_memory));
    TIFFOpenOptionsSetErrorHandlerExtR(file.options, silent_cb, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(file.options, silent_cb, nullptr);
    file.tiff = TIFFClientOpenExt("photo", "rm", &reader, read_cb, write_cb, seek_cb, close_cb, size_cb, map_cb, unmap_cb, file.options);
    if (!file.tiff)
        return std::nullopt;
    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(file.tiff, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(file.tiff, TIFFTAG_IMAGELENGTH, &height))
        return std::nullopt;
    if (refused_size(width, height))
        return std::nullopt;
    DecodedPhoto photo;
    std::uint16_t orientation = 1;
    if (TIFFGetField(file.tiff, TIFFTAG_ORIENTATION, &orientation) && orientation >= 1 && orientation <= 8)
        photo.orientation = Orientation(orientation);
    // libtiff keeps ownership of the profile memory, so the bytes are copied before file closes
    // the TIFF.
    std::uint32_t profile_length = 0;
    void* profile = nullptr;
    if (TIFFGetField(file.tiff, TIFFTAG_ICCPROFILE, &profile_length, &profile) && profile)
        photo.icc_profile = Bytes(static_cast<std::uint8_t*>(profile), static_cast<std::uint8_t*>(profile) + profile_length);

    char message[1024];
    if (!TIFFRGBAImageOK(file.tiff, message))
        return std::nullopt;
    TIFFRGBAImage rgba;
    if (!TIFFRGBAImageBegin(&rgba, file.tiff, 1, message))
        return std::nullopt;
    // Set after TIFFRGBAImageBegin, which fills rgba.orientation from the tag. With both values
    // equal, no flip is made.
    rgba.orientation = ORIENTATION_TOPLEFT;
    rgba.req_orientation = ORIENTATION_TOPLEFT;
    // A failed allocation does not return at once: TIFFRGBAImageEnd has to run first to release
    // what Begin set up.
    auto image = allocate_image(width, height, PixelLayout::Rgba8);
    bool associated = rgba.alpha == EXTRASAMPLE_ASSOCALPHA;
    // The raster is one 32-bit word per pixel with red in the low byte, which
    // on a little-endian machine is R, G, B, A in memory.
    bool read = image && TIFFRGBAImageGet(&rgba, reinterpret_cast<std::uint32_t*>(image->pixels.data()), width, height);
    TIFFRGBAImageEnd(&rgba);
    if (!read)
        return std::nullopt;
    if (associated)
        unpremultiply(*image);
    photo.image = std::move(*image);
    return photo;
}

}
