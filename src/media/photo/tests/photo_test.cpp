// Photo sanitising on real files: fixtures are written with libpng and
// ImageMagick, tagged with exiftool, and every output is checked for what it
// must not carry.

#include "src/media/photo/decode.h"
#include "src/media/photo/encode.h"
#include "src/media/photo/exif.h"
#include "src/media/photo/resample.h"
#include "src/media/tests/media_tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <cstring>
#include <cstdio>
#include <jpeglib.h>
#include <lcms2.h>
#include <png.h>
#include <zlib.h>

namespace tovix::media::photo {
namespace {

using test::FixtureDir;
using test::read_file;
using test::run_tool;
using test::write_file;

// An 8-bit image whose every pixel is the given colour (3 or 4 values).
Image flat_image(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> colour)
{
    // Four values select RGBA; any other count is taken as RGB, so callers must pass three or
    // four.
    Image image { w, h, colour.size() == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8, {} };
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i)
        image.pixels.insert(image.pixels.end(), colour.begin(), colour.end());
    return image;
}

// A smooth picture with detail, so JPEG sizes behave like a photo's.
Image gradient(std::uint32_t w, std::uint32_t h)
{
    // Red rises from left to right and green from top to bottom, so the stored top-left corner is
    // dark in both. The orientation test looks for that corner again after turning.
    Image image { w, h, PixelLayout::Rgb8, {} };
    image.pixels.resize(std::size_t(w) * h * 3);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = image.pixels.data() + (std::size_t(y) * w + x) * 3;
            // The divisor is at least 1 so that a one-pixel side, as in 5000 x 1, does not divide
            // by zero. At width 4000 the last column gives 3999 * 255 / 3999 = 255.
            p[0] = std::uint8_t(x * 255 / std::max(1u, w - 1));
            p[1] = std::uint8_t(y * 255 / std::max(1u, h - 1));
            p[2] = std::uint8_t((x ^ y) & 0xFF);
        }
    }
    return image;
}

// The buffer must hold exactly height packed rows, since the writer derives the row length from
// its size rather than from width, type and depth.
struct PngImage {
    std::uint32_t width, height;
    int colour_type;
    int bit_depth;
    Bytes pixels; // rows as libpng wants them (16-bit big-endian)
    std::optional<Bytes> icc;
};

Bytes write_png(PngImage const& image)
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng hands over its output piece by piece; each piece is appended to out through the io
    // pointer, so no file is needed.
    png_set_write_fn(png, &out, [](png_structp p, png_bytep data, png_size_t n) {
        auto* bytes = static_cast<Bytes*>(png_get_io_ptr(p));
        bytes->insert(bytes->end(), data, data + n); }, nullptr);
    png_set_IHDR(png, info, image.width, image.height, image.bit_depth, image.colour_type, PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (image.icc)
        png_set_iCCP(png, info, "profile", 0, image.icc->data(), png_uint_32(image.icc->size()));
    png_write_info(png, info);
    std::size_t row = image.pixels.size() / image.height;
    for (std::uint32_t y = 0; y < image.height; ++y)
        png_write_row(png, image.pixels.data() + row * y);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// A chunk added after IHDR, for contents libpng refuses to write.
Bytes with_chunk(Bytes png, char const* type, Bytes data)
{
    Bytes chunk(4, 0);
    // The length field is big-endian and counts the data alone, without type or checksum.
    for (int i = 0; i < 4; ++i)
        chunk[std::size_t(i)] = std::uint8_t(data.size() >> (24 - 8 * i));
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    // The checksum covers type and data but not the length, hence the skip of 4 bytes.
    std::uint32_t crc = std::uint32_t(crc32(0, chunk.data() + 4, uInt(4 + data.size())));
    for (int i = 0; i < 4; ++i)
        chunk.push_back(std::uint8_t(crc >> (24 - 8 * i)));
    // 33 is the end of IHDR: 8 signature bytes plus 4 length, 4 type, 13 data and 4 checksum. Here
    // the chunk still precedes the pixel data, where iCCP has to be.
    png.insert(png.begin() + 33, chunk.begin(), chunk.end());
    return png;
}

Bytes iccp_chunk(Bytes const& profile)
{
    // A one-letter profile name, its terminating zero, and compression method 0, which is deflate.
    Bytes data { 'x', 0, 0 };
    // compressBound gives the worst case; compress then overwrites size with the real length, and
    // only that much is copied.
    uLongf size = compressBound(uLong(profile.size()));
    Bytes packed(size);
    compress(packed.data(), &size, profile.data(), uLong(profile.size()));
    data.insert(data.end(), packed.begin(), packed.begin() + std::ptrdiff_t(size));
    return data;
}

std::optional<Image> decoded_pixels(Bytes const& jpeg)
{
    auto photo = decode_jpeg(jpeg);
    if (!photo)
        return std::nullopt;
    return std::move(photo->image);
}

// The sanitised JPEG of the bytes, decoded again; fails the test on the way.
struct Sanitised {
    Bytes jpeg;
    Image image;
};

// Follows the same path as the photo upload but without the runtime's jobs: sniff, decode,
// re-encode, then decode the result. A step that yields nothing ends it with an empty result, so
// callers need a single assertion.
std::optional<Sanitised> sanitise(Bytes const& bytes)
{
    auto kind = sniff_image_kind(bytes);
    if (!kind)
        return std::nullopt;
    auto decoded = decode_photo(*kind, bytes);
    if (!decoded)
        return std::nullopt;
    auto jpeg = reencode_photo_jpeg(std::move(*decoded));
    if (!jpeg)
        return std::nullopt;
    auto image = decoded_pixels(*jpeg);
    if (!image)
        return std::nullopt;
    return Sanitised { std::move(*jpeg), std::move(*image) };
}

std::array<int, 3> pixel_at(Image const& image, std::uint32_t x, std::uint32_t y)
{
    // Offsets count bytes, so this holds for 8-bit layouts. A grey pixel is spread over three
    // channels so that one comparison serves both cases.
    auto const* p = image.pixels.data() + (std::size_t(y) * image.width + x) * channels_of(image.layout);
    if (channels_of(image.layout) == 1)
        return { p[0], p[0], p[0] };
    return { p[0], p[1], p[2] };
}

::testing::AssertionResult near(std::array<int, 3> got, std::array<int, 3> want, int tolerance = 4)
{
    // The limit applies to each channel alone and is inclusive. The default of 4 leaves room for
    // JPEG loss.
    for (int c = 0; c < 3; ++c) {
        if (std::abs(got[c] - want[c]) > tolerance)
            return ::testing::AssertionFailure() << "got (" << got[0] << "," << got[1] << "," << got[2] << ") want (" << want[0]
                                                 << "," << want[1] << "," << want[2] << ")";
    }
    return ::testing::AssertionSuccess();
}

// Only the markers of a plain baseline JPEG: no APPn but JFIF, no COM.
::testing::AssertionResult only_plain_markers(Bytes const& jpeg)
{
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        return ::testing::AssertionFailure() << "no SOI";
    // The walk starts after SOI and steps from segment to segment, so a byte pair inside a
    // segment's data is not mistaken for a marker.
    std::size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        if (jpeg[at] != 0xFF)
            return ::testing::AssertionFailure() << "no marker at " << at;
        std::uint8_t marker = jpeg[at + 1];
        // In order: APP0, quantisation tables, baseline frame, Huffman tables, restart interval
        // and start of scan. A progressive frame (0xC2), an Exif APP1 (0xE1) and an ICC APP2
        // (0xE2) all fail.
        bool allowed = marker == 0xE0 || marker == 0xDB || marker == 0xC0 || marker == 0xC4 || marker == 0xDD || marker == 0xDA;
        if (!allowed)
            return ::testing::AssertionFailure() << "marker " << std::hex << int(marker);
        if (marker == 0xE0 && std::memcmp(jpeg.data() + at + 4, "JFIF\0", 5) != 0)
            return ::testing::AssertionFailure() << "an APP0 that is not JFIF";
        if (marker == 0xDA)
            break; // entropy-coded data up to EOI
        // A segment's length includes its own two bytes but not the marker, so 2 is added. A JFIF
        // segment of length 16 at offset 2 leads to offset 20.
        at += 2 + ((jpeg[at + 2] << 8) | jpeg[at + 3]);
    }
    if (jpeg[jpeg.size() - 2] != 0xFF || jpeg[jpeg.size() - 1] != 0xD9)
        return ::testing::AssertionFailure() << "no EOI";
    return ::testing::AssertionSuccess();
}

// A valid progressive grey JPEG made of many tiny scans: one coefficient
// per scan at each of three precisions (3 x 63 + 2 scans).
Bytes many_scan_jpeg()
{
    jpeg_compress_struct cinfo {};
    jpeg_error_mgr errors {};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    // A null buffer makes libjpeg allocate one with malloc, which is why it is copied and then
    // freed at the end.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = 16;
    cinfo.image_height = 16;
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    std::vector<jpeg_scan_info> scans;
    // The fields are component count, component list, first and last coefficient, then previous
    // and current bit position. DC goes out without its lowest bit, then a second scan adds that
    // bit.
    scans.push_back({ 1, { 0 }, 0, 0, 0, 1 });
    scans.push_back({ 1, { 0 }, 0, 0, 1, 0 });
    // Each AC coefficient is sent first without its two lowest bits, then refined one bit at a
    // time. The coarse pass must come first: al 2 has previous position 0, al 1 refines from 2,
    // and al 0 from 1.
    for (int al : { 2, 1, 0 }) {
        for (int k = 1; k < 64; ++k)
            scans.push_back({ 1, { 0 }, k, k, al == 2 ? 0 : al + 1, al });
    }
    cinfo.scan_info = scans.data();
    cinfo.num_scans = int(scans.size());
    jpeg_start_compress(&cinfo, TRUE);
    // One flat grey row serves all 16 lines; the file tests the number of scans, not the picture.
    Bytes row(16, 128);
    while (cinfo.next_scanline < 16) {
        JSAMPROW line = row.data();
        jpeg_write_scanlines(&cinfo, &line, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes bytes(out, out + size);
    std::free(out);
    return bytes;
}

TEST(PhotoKind, SniffsByFirstBytes)
{
    using namespace std::string_literals;
    // The s suffix keeps embedded zero bytes in the length. Signatures one byte short, and an ftyp
    // box with no brand after it, must match nothing; the M4A brand is audio and counts as neither
    // image nor video.
    struct Case {
        std::string bytes;
        std::optional<ImageKind> kind;
        bool mp4;
    } cases[] = {
        { "\xFF\xD8\xFF"s, ImageKind::Jpeg, false },
        { "\x89PNG\r\n\x1A\n"s, ImageKind::Png, false },
        { "GIF89a"s, ImageKind::Gif, false },
        { "BM"s, ImageKind::Bmp, false },
        { "II*\0"s, ImageKind::Tiff, false },
        { "MM\0*"s, ImageKind::Tiff, false },
        { "RIFF\0\0\0\0WEBP"s, ImageKind::WebP, false },
        { "\0\0\0\x18" "ftypheic"s, ImageKind::Heif, false },
        { "\0\0\0\x18" "ftypmif1"s, ImageKind::Heif, false },
        { "\0\0\0\x18" "ftypisom"s, std::nullopt, true },
        { "\0\0\0\x18" "ftyp3g2a"s, std::nullopt, true },
        { "\0\0\0\x18" "ftypqt  "s, std::nullopt, true },
        { "\0\0\0\x18" "ftypM4A "s, std::nullopt, false },
        { "\0\0\0\x18" "ftyp"s, std::nullopt, false },
        { "\xFF\xD8"s, std::nullopt, false },
        { "B"s, std::nullopt, false },
        { ""s, std::nullopt, false },
    };
    for (auto const& c : cases) {
        std::span bytes(reinterpret_cast<std::uint8_t const*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(sniff_image_kind(bytes), c.kind) << c.bytes.size();
        EXPECT_EQ(sniff_mp4_brand(bytes), c.mp4) << c.bytes.size();
    }
}

TEST(PhotoFit, SizesAndRounding)
{
    // The rows cover sides at the limit, one pixel over it, and rounding: 3001 x 2000 scales by
    // 0.68244 to 1364.88, so 1365; 4097 x 3 gives 1.4996, so 1.
    struct Case {
        std::uint32_t w, h, fw, fh;
    } cases[] = {
        { 4000, 3000, 2048, 1536 }, { 3000, 4000, 1536, 2048 }, { 2048, 100, 2048, 100 }, { 5000, 1, 2048, 1 },
        { 2049, 2049, 2048, 2048 }, { 1, 1, 1, 1 }, { 4097, 3, 2048, 1 }, { 3001, 2000, 2048, 1365 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(fitted_size(c.w, c.h), std::pair(c.fw, c.fh)) << c.w << "x" << c.h;
}

TEST(PhotoOrientation, EveryOrientationTurnsUpright)
{
    // Stored 3 x 2:  1 2 3 / 4 5 6. Each row gives the upright picture.
    Image stored { 3, 2, PixelLayout::Grey8, { 1, 2, 3, 4, 5, 6 } };
    struct Case {
        Orientation orientation;
        std::uint32_t w, h;
        Bytes pixels;
    } cases[] = {
        { Orientation::Upright, 3, 2, { 1, 2, 3, 4, 5, 6 } },
        { Orientation::FlipHorizontal, 3, 2, { 3, 2, 1, 6, 5, 4 } },
        { Orientation::Rotate180, 3, 2, { 6, 5, 4, 3, 2, 1 } },
        { Orientation::FlipVertical, 3, 2, { 4, 5, 6, 1, 2, 3 } },
        { Orientation::Rotate90FlipHorizontal, 2, 3, { 1, 4, 2, 5, 3, 6 } },
        { Orientation::Rotate90, 2, 3, { 4, 1, 5, 2, 6, 3 } },
        { Orientation::Rotate270FlipHorizontal, 2, 3, { 6, 3, 5, 2, 4, 1 } },
        { Orientation::Rotate270, 2, 3, { 3, 6, 2, 5, 1, 4 } },
    };
    for (auto const& c : cases) {
        auto upright = apply_orientation(stored, c.orientation);
        EXPECT_EQ(upright.width, c.w);
        EXPECT_EQ(upright.height, c.h);
        EXPECT_EQ(upright.pixels, c.pixels) << int(c.orientation);
    }
}

TEST(PhotoExif, OrientationTagAndMalformedBlocks)
{
    // Builds a minimal Exif block of 44 bytes: 6 of prefix, 8 of TIFF header, a 2-byte entry
    // count, two 12-byte entries and a 4-byte link to the next directory.
    auto block = [](bool little, std::uint16_t type, std::uint32_t count, std::uint16_t value) {
        auto u16 = [&](Bytes& b, std::uint16_t v) { little ? b.insert(b.end(), { std::uint8_t(v), std::uint8_t(v >> 8) }) : b.insert(b.end(), { std::uint8_t(v >> 8), std::uint8_t(v) }); };
        auto u32 = [&](Bytes& b, std::uint32_t v) { little ? (u16(b, std::uint16_t(v)), u16(b, std::uint16_t(v >> 16))) : (u16(b, std::uint16_t(v >> 16)), u16(b, std::uint16_t(v))); };
        Bytes b { 'E', 'x', 'i', 'f', 0, 0 };
        b.insert(b.end(), little ? std::initializer_list<std::uint8_t> { 'I', 'I', 42, 0 } : std::initializer_list<std::uint8_t> { 'M', 'M', 0, 42 });
        u32(b, 8);
        u16(b, 2);
        u16(b, 0x010F); // Make, skipped
        u16(b, 2);
        u32(b, 4);
        u32(b, 0);
        u16(b, 0x0112);
        u16(b, type);
        u32(b, count);
        // A two-byte value sits at the front of the four-byte field in either byte order, so the
        // padding follows it.
        u16(b, value);
        u16(b, 0);
        u32(b, 0);
        return b;
    };
    EXPECT_EQ(exif_orientation(block(true, 3, 1, 6)), Orientation::Rotate90);
    EXPECT_EQ(exif_orientation(block(false, 3, 1, 8)), Orientation::Rotate270);
    // Orientation runs from 1 to 8, so 0 and 9 fall back to upright.
    EXPECT_EQ(exif_orientation(block(false, 3, 1, 0)), Orientation::Upright);
    EXPECT_EQ(exif_orientation(block(false, 3, 1, 9)), Orientation::Upright);
    // Right value, wrong type: 4 is a 32-bit integer where 3, a 16-bit one, is required.
    EXPECT_EQ(exif_orientation(block(true, 4, 1, 6)), Orientation::Upright);
    auto cut = block(true, 3, 1, 6);
    // Of 44 bytes 32 remain, which end inside the orientation entry, after its tag and type but
    // before its count and value.
    cut.resize(cut.size() - 12);
    EXPECT_EQ(exif_orientation(cut), Orientation::Upright);
    // No prefix here, and a directory offset of 0xFFFFFFFF, which lies far past the end and would
    // wrap if added to in 32 bits.
    EXPECT_EQ(exif_orientation(Bytes { 'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0xFF }), Orientation::Upright);
}

TEST(PhotoFlatten, CompositesOntoWhiteRoundingDown)
{
    // Black at alpha 0 becomes white; at 128 it becomes 255 * 127 / 255 = 127; at 255 the colour
    // is kept as it is.
    Image rgba { 3, 1, PixelLayout::Rgba8, { 0, 0, 0, 0, 0, 0, 0, 128, 10, 20, 30, 255 } };
    EXPECT_EQ(flatten_to_rgb8(rgba).pixels, (Bytes { 255, 255, 255, 127, 127, 127, 10, 20, 30 }));
    Image grey_alpha16 { 1, 1, PixelLayout::GreyAlpha16, {} };
    std::uint16_t values[2] = { 65535, 0 };
    grey_alpha16.pixels.resize(4);
    std::memcpy(grey_alpha16.pixels.data(), values, 4);
    EXPECT_EQ(flatten_to_rgb8(grey_alpha16).pixels, (Bytes { 255, 255, 255 }));
}

TEST(PhotoResample, Lanczos3KeepsFlatColoursAndEdges)
{
    // One layout for each sample type, so each of the three weight and sum variants runs, with
    // three or four channels.
    for (auto layout : { PixelLayout::Rgb8, PixelLayout::Rgba16, PixelLayout::RgbF32 }) {
        Image image { 300, 200, layout, {} };
        image.pixels.resize(image.row_bytes() * 200);
        if (layout == PixelLayout::Rgb8)
            std::fill(image.pixels.begin(), image.pixels.end(), 77);
        else if (layout == PixelLayout::Rgba16)
            std::fill_n(reinterpret_cast<std::uint16_t*>(image.pixels.data()), image.pixels.size() / 2, 40000);
        else
            std::fill_n(reinterpret_cast<float*>(image.pixels.data()), image.pixels.size() / 4, 0.25f);
        auto small = resample_lanczos3(image, 97, 31);
        ASSERT_EQ(small.width, 97u);
        ASSERT_EQ(small.height, 31u);
        ASSERT_EQ(small.pixels.size(), small.row_bytes() * 31);
        // Weights are rounded to 22 bits, but at these sizes the error stays below half a unit of
        // output, so integer samples come back exact.
        if (layout == PixelLayout::Rgb8)
            EXPECT_TRUE(std::all_of(small.pixels.begin(), small.pixels.end(), [](auto v) { return v == 77; }));
        else if (layout == PixelLayout::Rgba16)
            EXPECT_EQ(reinterpret_cast<std::uint16_t const*>(small.pixels.data())[500], 40000);
        else
            EXPECT_NEAR(reinterpret_cast<float const*>(small.pixels.data())[500], 0.25f, 1e-5);
    }
    // A hard edge rings a little and is clamped, never wraps around.
    Image edge { 64, 1, PixelLayout::Grey8, Bytes(64, 0) };
    std::fill(edge.pixels.begin() + 32, edge.pixels.end(), 255);
    auto half = resample_lanczos3(edge, 16, 1);
    EXPECT_EQ(half.pixels.front(), 0);
    EXPECT_EQ(half.pixels.back(), 255);
    // Ringing can break the order near the step, so a rise from output 7 to output 8 is accepted
    // as well.
    EXPECT_TRUE(std::is_sorted(half.pixels.begin() + 1, half.pixels.end() - 1) || half.pixels[7] < half.pixels[8]);
}

TEST(PhotoLadder, StopsAtTheFirstQualityWithinTheLimit)
{
    Image rgb = flat_image(8, 8, { 1, 2, 3 });
    // The fake encoder returns a buffer of the size listed for a quality and records the call. A
    // quality that is not listed makes at() throw, so asking once too often also fails the test.
    auto sized = [](std::map<int, std::size_t> sizes, std::vector<int>& asked) {
        return [sizes, &asked](Image const&, int quality) -> std::optional<Bytes> {
            asked.push_back(quality);
            return Bytes(sizes.at(quality), 0);
        };
    };
    std::vector<int> asked;
    // A JPEG of exactly the limit is accepted, so one call is enough.
    EXPECT_EQ(encode_with_ladder(rgb, sized({ { 92, max_photo_bytes } }, asked))->size(), max_photo_bytes);
    EXPECT_EQ(asked, (std::vector<int> { 92 }));
    asked.clear();
    // One byte over at 92 and again at 86 moves on to 80.
    EXPECT_EQ(encode_with_ladder(rgb, sized({ { 92, max_photo_bytes + 1 }, { 86, max_photo_bytes + 1 }, { 80, 10 } }, asked))->size(), 10u);
    EXPECT_EQ(asked, (std::vector<int> { 92, 86, 80 }));
    asked.clear();
    std::size_t big = max_photo_bytes * 2;
    // No size fits, so the last result is returned even though it is the largest.
    EXPECT_EQ(encode_with_ladder(rgb, sized({ { 92, big }, { 86, big }, { 80, big }, { 72, big + 1 } }, asked))->size(), big + 1);
    EXPECT_EQ(asked, (std::vector<int> { 92, 86, 80, 72 }));
    auto failing = [](Image const&, int) -> std::optional<Bytes> { return std::nullopt; };
    EXPECT_FALSE(encode_with_ladder(rgb, failing));
}

TEST(PhotoSanitise, JpegSizesOrientationAndNoMetadata)
{
    REQUIRE_MEDIA_TOOLS();
    FixtureDir dir;
    struct Case {
        std::uint32_t w, h;
        char const* orientation;
        std::uint32_t out_w, out_h;
    } cases[] = {
        { 4000, 3000, nullptr, 2048, 1536 },
        { 3000, 4000, nullptr, 1536, 2048 },
        { 2048, 100, nullptr, 2048, 100 },
        { 5000, 1, nullptr, 2048, 1 },
        { 4000, 3000, "6", 1536, 2048 },
        { 4000, 3000, "8", 1536, 2048 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " orientation " + (c.orientation ? c.orientation : "none"));
        auto jpeg = encode_jpeg(gradient(c.w, c.h), 90);
        ASSERT_TRUE(jpeg);
        std::string in = dir / "in.jpg";
        write_file(in, *jpeg);
        // Camera metadata and a location, as a phone writes them.
        std::string tags = "-Make=QVMARKER -Comment=QVMARKER -XMP-dc:Title=QVMARKER -GPSLatitude=48.8577 -GPSLatitudeRef=N "
                           "-GPSLongitude=2.295 -GPSLongitudeRef=E ";
        if (c.orientation)
            tags += std::string("-Orientation#=") + c.orientation + " ";
        ASSERT_EQ(run_tool("exiftool -q -overwrite_original " + tags + in + " 2>&1").status, 0);
        auto tagged = read_file(in);
        // Proves that the tags were written; without this the absence checks below would hold for
        // an untagged file too.
        ASSERT_GT(test::count_of(tagged, "QVMARKER"), 0u);

        auto out = sanitise(tagged);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->image.width, c.out_w);
        EXPECT_EQ(out->image.height, c.out_h);
        EXPECT_EQ(test::count_of(out->jpeg, "QVMARKER"), 0u);
        EXPECT_EQ(test::count_of(out->jpeg, "Exif"), 0u);
        EXPECT_TRUE(only_plain_markers(out->jpeg));
        if (c.orientation) {
            // The stored top-left corner (red 0, green 0) ends up top-right
            // for a clockwise quarter turn and bottom-left for an anticlockwise one.
            auto corner = std::string(c.orientation) == "6" ? pixel_at(out->image, c.out_w - 1, 0) : pixel_at(out->image, 0, c.out_h - 1);
            // The limit is loose because resampling and JPEG blend the corner with its neighbours.
            EXPECT_LT(corner[0], 40);
            EXPECT_LT(corner[1], 40);
        }
    }
    std::string out_path = dir / "out.jpg";
    // The input is still the last case's file, with its tags and orientation 8.
    write_file(out_path, sanitise(read_file(dir / "in.jpg"))->jpeg);
    // -a lists duplicate tags as well, and -G1 puts each line's group in brackets at the front,
    // which the loop cuts out.
    auto groups = run_tool("exiftool -a -G1 -s " + out_path);
    ASSERT_EQ(groups.status, 0);
    std::istringstream lines(groups.output);
    for (std::string line; std::getline(lines, line);) {
        auto group = line.substr(0, line.find(']') + 1);
        // These groups describe the file and its basic JPEG header; an Exif, XMP, GPS or ICC block
        // would show up under another name.
        EXPECT_TRUE(group == "[ExifTool]" || group == "[System]" || group == "[File]" || group == "[JFIF]" || group == "[Composite]") << line;
    }
}

Bytes p3_profile()
{
    cmsCIExyY white { 0.3127, 0.3290, 1.0 };
    // The red and green primaries lie further out than those of sRGB, so a saturated colour shifts
    // clearly when converted.
    cmsCIExyYTRIPLE primaries { { 0.680, 0.320, 1.0 }, { 0.265, 0.690, 1.0 }, { 0.150, 0.060, 1.0 } };
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    // One curve serves all three channels, so it is freed once, after the profile has been built
    // and closed.
    cmsToneCurve* curves[3] = { gamma, gamma, gamma };
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsUInt32Number size = 0;
    // Called twice: with a null buffer it only reports the size, then it writes into a buffer of
    // that size.
    cmsSaveProfileToMem(profile, nullptr, &size);
    Bytes bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    cmsFreeToneCurve(gamma);
    return bytes;
}

std::array<int, 3> p3_to_srgb(Bytes const& icc, std::array<std::uint8_t, 3> in)
{
    cmsHPROFILE source = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    // Same formats, intent and flags as convert_to_srgb, so a difference in the test comes from
    // the JPEG round trip or a missed conversion.
    cmsHTRANSFORM transform = cmsCreateTransform(source, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    std::uint8_t out[3];
    cmsDoTransform(transform, in.data(), out, 1);
    cmsDeleteTransform(transform);
    cmsCloseProfile(source);
    cmsCloseProfile(srgb);
    return { out[0], out[1], out[2] };
}

TEST(PhotoSanitise, PngAlphaDepthAndProfiles)
{
    // Transparent, half-transparent black, opaque: onto white.
    PngImage alpha { 3, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, { 9, 9, 9, 0, 0, 0, 0, 128, 200, 40, 40, 255 }, std::nullopt };
    auto flat = sanitise(write_png(alpha));
    ASSERT_TRUE(flat);
    // The hidden colour 9, 9, 9 must not show. The tolerance is wider since differing neighbours
    // share one JPEG block.
    EXPECT_TRUE(near(pixel_at(flat->image, 0, 0), { 255, 255, 255 }, 8));

    // One colour over 16 x 16, so JPEG keeps it close.
    auto solid = [](int type, int depth, std::vector<std::uint8_t> pixel, std::optional<Bytes> icc = std::nullopt) {
        PngImage image { 16, 16, type, depth, {}, std::move(icc) };
        for (int i = 0; i < 256; ++i)
            image.pixels.insert(image.pixels.end(), pixel.begin(), pixel.end());
        return write_png(image);
    };
    auto half_black = sanitise(solid(PNG_COLOR_TYPE_RGB_ALPHA, 8, { 0, 0, 0, 128 }));
    ASSERT_TRUE(half_black);
    EXPECT_TRUE(near(pixel_at(half_black->image, 8, 8), { 127, 127, 127 }, 2));

    // Big-endian samples 0xC000, 0x4000 and 0x2000. The first scales to 191, close to 0xC0 = 192;
    // read in the wrong byte order it would be nearly black.
    auto wide = sanitise(solid(PNG_COLOR_TYPE_RGB, 16, { 0xC0, 0x00, 0x40, 0x00, 0x20, 0x00 }));
    ASSERT_TRUE(wide);
    EXPECT_TRUE(near(pixel_at(wide->image, 8, 8), { 0xC0, 0x40, 0x20 }));
    auto grey = sanitise(solid(PNG_COLOR_TYPE_GRAY, 8, { 99 }));
    ASSERT_TRUE(grey);
    EXPECT_TRUE(near(pixel_at(grey->image, 8, 8), { 99, 99, 99 }));

    Bytes p3 = p3_profile();
    std::array<std::uint8_t, 3> colour { 60, 170, 90 };
    auto expected = p3_to_srgb(p3, colour);
    ASSERT_FALSE(near(expected, { 60, 170, 90 }, 6)) << "the fixture's colour must move when converted";
    auto converted = sanitise(solid(PNG_COLOR_TYPE_RGB, 8, { colour.begin(), colour.end() }, p3));
    ASSERT_TRUE(converted);
    EXPECT_TRUE(near(pixel_at(converted->image, 8, 8), expected));
    // ICC_PROFILE is the label that JPEG puts in front of an embedded profile.
    EXPECT_EQ(test::count_of(converted->jpeg, "ICC_PROFILE"), 0u);
    EXPECT_TRUE(only_plain_markers(converted->jpeg));

    // These 200 equal bytes are no profile, though chunk and compression are valid. The photo must
    // still come through, with its colours unchanged.
    auto broken = with_chunk(solid(PNG_COLOR_TYPE_RGB, 8, { colour.begin(), colour.end() }), "iCCP", iccp_chunk(Bytes(200, 0x5A)));
    auto unconverted = sanitise(broken);
    ASSERT_TRUE(unconverted);
    EXPECT_TRUE(near(pixel_at(unconverted->image, 8, 8), { 60, 170, 90 }));
}

TEST(PhotoSanitise, OtherKindsAndBrokenFiles)
{
    REQUIRE_MEDIA_TOOLS();
    FixtureDir dir;
    auto made = [&](std::string const& args, std::string const& name) {
        auto run = run_tool("convert " + args + " " + (dir / name) + " 2>&1");
        EXPECT_EQ(run.status, 0) << run.output;
        return read_file(dir / name);
    };
    struct Case {
        std::string name;
        Bytes bytes;
        std::uint32_t w, h;
        std::array<int, 3> colour; // at the centre
    };
    // Animated files must give their first frame, transparent ones white, and the turned TIFF its
    // swapped sides. Half-transparent red over white comes to 255, 127, 127.
    std::vector<Case> cases = {
        { "gif, first frame", made("-size 20x10 xc:red xc:blue -loop 0", "anim.gif"), 20, 10, { 254, 0, 0 } },
        { "gif, transparent", made("-size 20x10 xc:none -fill blue -draw 'point 0,0'", "clear.gif"), 20, 10, { 255, 255, 255 } },
        { "webp lossy", made("-size 30x20 xc:'rgb(0,128,255)' -quality 95", "lossy.webp"), 30, 20, { 0, 128, 255 } },
        { "webp with alpha", made("-size 30x20 xc:'rgba(0,0,0,0)' -define webp:lossless=true", "alpha.webp"), 30, 20, { 255, 255, 255 } },
        { "webp animated", made("-size 30x20 xc:lime xc:blue -loop 0 -define webp:lossless=true", "anim.webp"), 30, 20, { 0, 255, 0 } },
        { "tiff", made("-size 40x30 xc:'rgb(10,200,30)'", "plain.tif"), 40, 30, { 10, 200, 30 } },
        { "tiff turned", made("-size 40x30 xc:'rgb(10,200,30)' -orient RightTop", "turned.tif"), 30, 40, { 10, 200, 30 } },
        { "tiff associated alpha", made("-size 40x30 xc:'rgba(255,0,0,0.5)' -define tiff:alpha=associated", "assoc.tif"), 40, 30, { 255, 127, 127 } },
        { "bmp 24", made("-size 21x13 xc:'rgb(200,100,50)' -type TrueColor", "bmp3:true.bmp"), 21, 13, { 200, 100, 50 } },
        { "bmp palette", made("-size 21x13 xc:'rgb(200,100,50)' -type Palette -colors 4", "bmp3:palette.bmp"), 21, 13, { 200, 100, 50 } },
        { "bmp 32 bitfields", made("-size 21x13 xc:'rgba(200,100,50,1)' -define bmp:format=bmp4 -type TrueColorAlpha", "bmp4:alpha.bmp"), 21, 13, { 200, 100, 50 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = sanitise(c.bytes);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->image.width, c.w);
        EXPECT_EQ(out->image.height, c.h);
        EXPECT_TRUE(near(pixel_at(out->image, c.w / 2, c.h / 2), c.colour, 6));
        EXPECT_TRUE(only_plain_markers(out->jpeg));
    }

    // Broken and hostile files: unreadable, and a header that declares too
    // many pixels is refused without decoding (quickly, no large buffer).
    auto jpeg = *encode_jpeg(gradient(64, 48), 90);
    auto huge_jpeg = jpeg;
    // Finds the baseline frame header. After the marker come 2 length bytes and 1 precision byte,
    // then height at i + 5 and width at i + 7, both big-endian; 0x2710 is 10000.
    for (std::size_t i = 2; i + 9 < huge_jpeg.size(); ++i) {
        if (huge_jpeg[i] == 0xFF && huge_jpeg[i + 1] == 0xC0) {
            for (std::size_t k : { i + 5, i + 7 })
                huge_jpeg[k] = 0x27, huge_jpeg[k + 1] = 0x10; // 10000
            break;
        }
    }
    auto huge_png = write_png({ 4, 4, PNG_COLOR_TYPE_GRAY, 8, Bytes(16, 7), std::nullopt });
    huge_png[16] = 0, huge_png[17] = 0, huge_png[18] = 0x27, huge_png[19] = 0x10;
    huge_png[20] = 0, huge_png[21] = 0, huge_png[22] = 0x27, huge_png[23] = 0x10;
    // The checksum is renewed over the type and 13 data bytes, so that a refusal comes from the
    // size and not from a bad checksum.
    std::uint32_t crc = std::uint32_t(crc32(0, huge_png.data() + 12, 17));
    for (int i = 0; i < 4; ++i)
        huge_png[29 + i] = std::uint8_t(crc >> (24 - 8 * i));
    auto huge_gif = cases[0].bytes;
    // GIF keeps its screen size little-endian at bytes 6 to 9, hence 0x10 before 0x27.
    huge_gif[6] = 0x10, huge_gif[7] = 0x27, huge_gif[8] = 0x10, huge_gif[9] = 0x27;
    // Only the 14-byte and 40-byte headers, claiming 10000 x 10000 at 24 bits, with no pixel data
    // behind them.
    Bytes huge_bmp(54, 0);
    std::memcpy(huge_bmp.data(), "BM", 2);
    huge_bmp[10] = 54, huge_bmp[14] = 40, huge_bmp[18] = 0x10, huge_bmp[19] = 0x27, huge_bmp[22] = 0x10, huge_bmp[23] = 0x27, huge_bmp[28] = 24;
    Bytes cut_jpeg(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(jpeg.size() / 3));
    Bytes bm_garbage { 'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28 };
    Bytes webp_garbage { 'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' ' };
    // One directory entry is announced, and the file ends inside its value.
    Bytes tiff_garbage { 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0, 1, 3, 0, 1, 0, 0, 0, 0xFF, 0xFF };
    // A 1 x 1 screen with no palette; the file stops at the byte that opens an image block.
    Bytes gif_garbage { 'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x2C };
    struct Refused {
        char const* name;
        Bytes bytes;
    } refused[] = {
        { "jpeg 10000 x 10000", huge_jpeg }, { "png 10000 x 10000", huge_png }, { "gif 10000 x 10000", huge_gif },
        { "bmp 10000 x 10000", huge_bmp }, { "cut jpeg", cut_jpeg }, { "BM and garbage", bm_garbage },
        { "webp garbage", webp_garbage }, { "tiff garbage", tiff_garbage }, { "gif garbage", gif_garbage },
        { "png signature only", Bytes { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' } },
        { "jpeg of 191 scans", many_scan_jpeg() },
    };
    for (auto const& r : refused) {
        auto started = std::chrono::steady_clock::now();
        auto kind = sniff_image_kind(r.bytes);
        // The kind must be recognised, so that the refusal comes from the decoder and not from
        // sniffing.
        ASSERT_TRUE(kind) << r.name;
        EXPECT_FALSE(decode_photo(*kind, r.bytes)) << r.name;
        // Not a timing goal: a refused header must not have decoded 100 million pixels.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << r.name;
    }
}

}
}
