// BMP decoding, our own: Windows bitmaps of 1, 4, 8, 16, 24 and 32 bits per
// pixel, uncompressed or with bit-field masks. Run-length packed bitmaps are
// not read (they are unreadable), and the header is checked against the pixel
// limit and the file length before any pixel buffer exists.

#include "src/media/photo/decode.h"

#include <bit>

namespace tovix::media::photo {

namespace {

// Neither reader checks bounds: the caller must have proved that the bytes exist.
std::uint32_t le16(ByteSpan b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t le32(ByteSpan b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

constexpr std::uint32_t bi_rgb = 0, bi_bitfields = 3, bi_alphabitfields = 6;

// One channel through its mask, scaled to 8 bits.
struct Channel {
    // For a mask of 0x07E0 the shift is 5 and max is 63, the largest value the channel can hold.
    std::uint32_t mask { 0 };
    int shift { 0 };
    std::uint32_t max { 0 };

    explicit Channel(std::uint32_t m = 0)
        : mask(m)
        , shift(m ? std::countr_zero(m) : 0)
        , max(m ? m >> shift : 0)
    {
    }
    std::uint8_t operator()(std::uint32_t value) const
    {
        // An absent mask has max 0, which would divide by zero below; such a channel reads as 0.
        if (!max)
            return 0;
        // Adding max / 2 rounds to the nearest value: a 5-bit 16 gives (4080 + 15) / 31 = 132.
        return std::uint8_t((((value & mask) >> shift) * 255u + max / 2) / max);
    }
};

}

std::optional<DecodedPhoto> decode_bmp(ByteSpan b)
{
    // 14 bytes of file header plus the 12 of the shortest info header, so the reads up to offset
    // 25 stay inside.
    if (b.size() < 26)
        return std::nullopt;
    std::uint32_t pixel_offset = le32(b, 10);
    std::uint32_t header = le32(b, 14);
    std::int64_t width, height;
    std::uint32_t bits, compression = bi_rgb, colours_used = 0;
    std::size_t palette_entry = 4;
    // The 12-byte header has 16-bit fields and three-byte palette entries; the longer ones use
    // 32-bit sizes and four-byte entries.
    if (header == 12) {
        width = le16(b, 18);
        height = std::int16_t(le16(b, 20));
        bits = le16(b, 24);
        palette_entry = 3;
    } else if (header >= 40 && header <= 124 && b.size() >= 14 + std::size_t(header)) {
        width = std::int32_t(le32(b, 18));
        height = std::int32_t(le32(b, 22));
        bits = le16(b, 28);
        compression = le32(b, 30);
        colours_used = le32(b, 46);
    } else {
        return std::nullopt;
    }
    // A negative height marks rows stored top first. The 64-bit type lets even the lowest 32-bit
    // value be negated.
    bool top_down = height < 0;
    height = height < 0 ? -height : height;
    // Width is tested while still signed, as the cast would turn a negative one into a huge
    // number.
    if (width <= 0 || refused_size(std::uint64_t(width), std::uint64_t(height)))
        return std::nullopt;

    Channel red, green, blue, alpha;
    std::size_t palette_at = 14 + header;
    if (compression == bi_bitfields || compression == bi_alphabitfields) {
        if (bits != 16 && bits != 32)
            return std::nullopt;
        // The masks start at offset 54 whether they follow a 40-byte header or are fields of a
        // longer one. From 56 bytes on, the header itself holds a fourth mask, for alpha.
        std::size_t masks_at = 14 + 40;
        std::size_t mask_count = compression == bi_alphabitfields ? 4 : 3;
        if (header == 40)
            palette_at += 4 * mask_count;
        else if (header >= 56)
            mask_count = 4;
        if (b.size() < masks_at + 4 * mask_count)
            return std::nullopt;
        red = Channel(le32(b, masks_at));
        green = Channel(le32(b, masks_at + 4));
        blue = Channel(le32(b, masks_at + 8));
        if (mask_count == 4)
            alpha = Channel(le32(b, masks_at + 12));
    } else if (compression == bi_rgb) {
        if (bits == 16) {
            // Five bits per channel; the top bit is ignored.
            red = Channel(0x7C00), green = Channel(0x03E0), blue = Channel(0x001F);
        } else if (bits == 32) {
            // The top byte is ignored: alpha keeps its zero mask, so the output is Rgb8.
            red = Channel(0xFF0000), green = Channel(0xFF00), blue = Channel(0xFF);
        } else if (bits != 1 && bits != 4 && bits != 8 && bits != 24) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }

    std::vector<std::uint32_t> palette;
    if (bits <= 8) {
        // Zero colours used means the full table, such as 16 entries at 4 bits.
        std::size_t count = colours_used ? colours_used : (1u << bits);
        // Dividing what is left of the file, rather than multiplying the count, cannot overflow,
        // and the test before it keeps the subtraction from wrapping.
        if (count > 256 || palette_at > b.size() || (b.size() - palette_at) / palette_entry < count)
            return std::nullopt;
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t at = palette_at + i * palette_entry;
            // Entries are stored blue first, so this packs red into bits 16 to 23, as the 24-bit
            // case below does.
            palette.push_back(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16));
        }
    }

    // Rows are padded to four bytes: 3 pixels of 24 bits are 72 bits, and (72 + 31) / 32 * 4 gives
    // 12 bytes.
    std::uint64_t stride = (std::uint64_t(width) * bits + 31) / 32 * 4;
    // Proves that every row lies in the file before memory is taken. The stride is at least 4, as
    // the width is at least 1.
    if (pixel_offset > b.size() || (b.size() - pixel_offset) / stride < std::uint64_t(height))
        return std::nullopt;
    auto image = allocate_image(std::uint64_t(width), std::uint64_t(height), alpha.mask ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
    if (!image)
        return std::nullopt;
    unsigned channels = channels_of(image->layout);
    for (std::int64_t row = 0; row < height; ++row) {
        // In a bottom-up file the first output row is the last one stored.
        auto const* in = b.data() + pixel_offset + stride * std::uint64_t(top_down ? row : height - 1 - row);
        auto* out = image->pixels.data() + image->row_bytes() * std::uint64_t(row);
        for (std::int64_t x = 0; x < width; ++x, out += channels) {
            std::uint32_t bgr;
            if (bits <= 8) {
                std::uint64_t bit = std::uint64_t(x) * bits;
                // Pixels are packed from the high bit down: at 4 bits, x = 1 starts at bit 4, the
                // shift is 0 and the low half of the byte is taken.
                std::uint32_t index = (in[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                // The palette may hold fewer than 2^bits entries; an index past its end fails the
                // whole photo.
                if (index >= palette.size())
                    return std::nullopt;
                bgr = palette[index];
            } else if (bits == 24) {
                bgr = in[x * 3] | (in[x * 3 + 1] << 8) | (in[x * 3 + 2] << 16);
            } else {
                std::uint32_t value = bits == 16 ? le16(ByteSpan(in, stride), std::size_t(x) * 2) : le32(ByteSpan(in, stride), std::size_t(x) * 4);
                out[0] = red(value), out[1] = green(value), out[2] = blue(value);
                if (channels == 4)
                    out[3] = alpha(value);
                continue;
            }
            out[0] = std::uint8_t(bgr >> 16), out[1] = std::uint8_t(bgr >> 8), out[2] = std::uint8_t(bgr);
        }
    }
    return DecodedPhoto { std::move(*image), std::nullopt, Orientation::Upright };
}

}
