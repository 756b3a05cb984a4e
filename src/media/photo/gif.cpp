// GIF decoding through giflib: the first image of the file, placed on a
// transparent canvas of the logical screen size. Later frames are not read.

#include "src/media/photo/decode.h"

#include <algorithm>
#include <cstring>
#include <gif_lib.h>

namespace tovix::media::photo {

namespace {

// Far more extension blocks than a real file carries before its first image.
constexpr int max_extensions = 4096;

// The position never passes the size of the bytes, so the subtraction in read_cb cannot wrap.
struct GifReader {
    ByteSpan bytes;
    std::size_t position { 0 };
};

// Near the end of the data this returns fewer bytes than asked, which giflib takes as a read
// error; a truncated file thus fails in the giflib call that needed the bytes.
int read_cb(GifFileType* gif, GifByteType* out, int length)
{
    auto* reader = static_cast<GifReader*>(gif->UserData);
    std::size_t n = std::min<std::size_t>(std::size_t(std::max(length, 0)), reader->bytes.size() - reader->position);
    std::memcpy(out, reader->bytes.data() + reader->position, n);
    reader->position += n;
    return int(n);
}

// Closes the giflib handle on every way out of decode_gif. The handle is null when opening failed.
struct GifFile {
    GifFileType* gif;
    ~GifFile()
    {
        int error = 0;
        if (gif)
            DGifCloseFile(gif, &error);
    }
};

// Decodes line by line into one reused buffer and copies the visible pixels to the canvas. On
// false the canvas may be partly drawn, and the caller drops it.
bool draw_first_image(GifFileType* gif, int transparent, Image& canvas)
{
    if (DGifGetImageDesc(gif) != GIF_OK)
        return false;
    auto const& desc = gif->Image;
    // The image's own colour table wins over the one shared by the file.
    ColorMapObject const* colours = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (desc.Width <= 0 || desc.Height <= 0)
        return false;
    std::vector<GifPixelType> line(std::size_t(desc.Width));
    auto draw_row = [&](int row) {
        // An image may reach past the screen. Its outside rows are still decoded, because the
        // compressed lines come in sequence, but they are not drawn.
        long y = long(desc.Top) + row;
        if (y < 0 || y >= long(canvas.height))
            return;
        for (int i = 0; i < desc.Width; ++i) {
            long x = long(desc.Left) + i;
            int index = line[std::size_t(i)];
            // A skipped pixel keeps the canvas's zero alpha; an index beyond the colour table is
            // treated like a transparent one.
            if (x < 0 || x >= long(canvas.width) || index == transparent || !colours || index >= colours->ColorCount)
                continue;
            auto const& colour = colours->Colors[index];
            auto* pixel = canvas.pixels.data() + (std::size_t(y) * canvas.width + std::size_t(x)) * 4;
            pixel[0] = colour.Red;
            pixel[1] = colour.Green;
            pixel[2] = colour.Blue;
            pixel[3] = 255;
        }
    };
    if (desc.Interlace) {
        // Interlaced rows arrive in four passes: for a height of 10 they are 0, 8, then 4, then 2,
        // 6, then 1, 3, 5, 7, 9.
        static constexpr int starts[] = { 0, 4, 2, 1 }, steps[] = { 8, 8, 4, 2 };
        for (int pass = 0; pass < 4; ++pass) {
            for (int row = starts[pass]; row < desc.Height; row += steps[pass]) {
                if (DGifGetLine(gif, line.data(), desc.Width) != GIF_OK)
                    return false;
                draw_row(row);
            }
        }
    } else {
        for (int row = 0; row < desc.Height; ++row) {
            if (DGifGetLine(gif, line.data(), desc.Width) != GIF_OK)
                return false;
            draw_row(row);
        }
    }
    return true;
}

}

std::optional<DecodedPhoto> decode_gif(ByteSpan bytes)
{
    GifReader reader { bytes };
    int error = 0;
    // Declared after the reader so that it is closed first, while the reader that giflib points to
    // still exists.
    GifFile file { DGifOpen(&reader, read_cb, &error) };
    if (!file.gif)
        return std::nullopt;
    auto canvas = allocate_image(std::uint32_t(std::max(file.gif->SWidth, 0)), std::uint32_t(std::max(file.gif->SHeight, 0)), PixelLayout::Rgba8);
    if (!canvas)
        return std::nullopt;
    // This is -1, which no pixel index equals, so without a control block every pixel in the
    // colour table is drawn.
    int transparent = NO_TRANSPARENT_COLOR;
    for (int extensions = 0;;) {
        GifRecordType record;
        if (DGifGetRecordType(file.gif, &record) != GIF_OK)
            return std::nullopt;
        // The file ended before any image, so there is nothing to show.
        if (record == TERMINATE_RECORD_TYPE)
            return std::nullopt;
        if (record == IMAGE_DESC_RECORD_TYPE) {
            if (!draw_first_image(file.gif, transparent, *canvas))
                return std::nullopt;
            return DecodedPhoto { std::move(*canvas), std::nullopt, Orientation::Upright };
        }
        if (record != EXTENSION_RECORD_TYPE || ++extensions > max_extensions)
            return std::nullopt;
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(file.gif, &code, &block) != GIF_OK)
            return std::nullopt;
        // The first byte of a block is its length and the data follows, hence the split arguments.
        // When several control blocks come before the image, the last one parsed decides.
        if (code == GRAPHICS_EXT_FUNC_CODE && block) {
            GraphicsControlBlock control;
            if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK)
                transparent = control.TransparentColor;
        }
        // The remaining sub-blocks must be read before the next record type can be; giflib sets
        // the pointer to null after the last.
        while (block) {
            if (DGifGetExtensionNext(file.gif, &block) != GIF_OK)
                return std::nullopt;
        }
    }
}

}
