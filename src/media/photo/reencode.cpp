/*
 * Turns a decoded photo into an upright, size-limited sRGB JPEG. The image is shrunk first, then
 * turned, flattened onto white as 8-bit RGB and colour-converted, and only then handed to the
 * encoder at falling qualities. The colour step reads three 8-bit channels, so flattening has to
 * come before it. A profile that cannot be used leaves the colours as they are, while an encoder
 * failure ends the run with no result.
 */
#include "src/media/photo/encode.h"
#include "src/media/photo/resample.h"

#include <cmath>
#include <cstring>
#include <lcms2.h>

namespace tovix::media::photo {

namespace {

std::uint8_t to_8bit(std::uint16_t v)
{
    // Adding half of 65535 before dividing rounds to nearest: 40000 gives 10232767 / 65535 = 156.
    // The product peaks near 16.7 million, well within 32 bits.
    return std::uint8_t((std::uint32_t(v) * 255 + 32767) / 65535);
}

std::uint8_t to_8bit(float v)
{
    // Written as a negated test so that NaN lands here with zero and the negatives; lround never
    // sees it.
    if (!(v > 0))
        return 0;
    return v >= 1 ? 255 : std::uint8_t(std::lround(v * 255));
}

template<typename T>
std::uint8_t sample8(T v)
{
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return v;
    else
        return to_8bit(v);
}

template<typename T>
void flatten_rows(Image const& in, Image& out)
{
    unsigned channels = channels_of(in.layout);
    auto const* src = reinterpret_cast<T const*>(in.pixels.data());
    std::size_t pixels = std::size_t(in.width) * in.height;
    auto* dst = out.pixels.data();
    for (std::size_t i = 0; i < pixels; ++i, src += channels, dst += 3) {
        std::uint32_t rgb[3];
        std::uint32_t a = 255;
        if (channels <= 2) {
            rgb[0] = rgb[1] = rgb[2] = sample8(src[0]);
            if (channels == 2)
                a = sample8(src[1]);
        } else {
            for (int c = 0; c < 3; ++c)
                rgb[c] = sample8(src[c]);
            if (channels == 4)
                a = sample8(src[3]);
        }
        // Onto white, rounding down.
        for (int c = 0; c < 3; ++c)
            dst[c] = a == 255 ? std::uint8_t(rgb[c]) : std::uint8_t((rgb[c] * a + 255 * (255 - a)) / 255);
    }
}

void silent_cb(cmsContext, cmsUInt32Number, char const*) { }

}

std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height)
{
    if (width <= max_photo_side && height <= max_photo_side)
        return { width, height };
    // The tighter side sets one ratio for both: 4000 x 3000 gives 0.512, so 2048 x 1536.
    double r = std::min(double(max_photo_side) / width, double(max_photo_side) / height);
    // 5000 x 1 would round its short side to 0 (1 x 0.4096), so each side is held at 1 or more.
    auto fit = [r](std::uint32_t side) { return std::uint32_t(std::max(1l, std::lround(side * r))); };
    return { fit(width), fit(height) };
}

Image flatten_to_rgb8(Image in)
{
    if (in.layout == PixelLayout::Rgb8)
        return in;
    Image out { in.width, in.height, PixelLayout::Rgb8, {} };
    out.pixels.resize(out.row_bytes() * out.height);
    switch (sample_bytes_of(in.layout)) {
    case 1:
        flatten_rows<std::uint8_t>(in, out);
        break;
    case 2:
        flatten_rows<std::uint16_t>(in, out);
        break;
    default:
        flatten_rows<float>(in, out);
        break;
    }
    return out;
}

void convert_to_srgb(Image& rgb, Bytes const& icc_profile)
{
    // A context per call keeps the engine's error handler our own and quiet.
    cmsContext context = cmsCreateContext(nullptr, nullptr);
    if (!context)
        return;
    cmsSetLogErrorHandlerTHR(context, silent_cb);
    cmsHPROFILE source = cmsOpenProfileFromMemTHR(context, icc_profile.data(), cmsUInt32Number(icc_profile.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfileTHR(context);
    // Creation fails for a profile whose colour space is not RGB, and a null transform leaves the
    // pixels untouched.
    cmsHTRANSFORM transform = source && srgb
        ? cmsCreateTransformTHR(context, source, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0)
        : nullptr;
    if (transform) {
        Bytes converted(rgb.pixels.size());
        cmsDoTransformLineStride(transform, rgb.pixels.data(), converted.data(), rgb.width, rgb.height,
            cmsUInt32Number(rgb.row_bytes()), cmsUInt32Number(rgb.row_bytes()), 0, 0);
        rgb.pixels = std::move(converted);
        cmsDeleteTransform(transform);
    }
    if (srgb)
        cmsCloseProfile(srgb);
    if (source)
        cmsCloseProfile(source);
    // The context goes last because the profiles and the transform live in it.
    cmsDeleteContext(context);
}

std::optional<Bytes> encode_with_ladder(Image const& rgb, JpegEncoder const& encoder)
{
    std::optional<Bytes> result;
    for (int quality : quality_ladder) {
        result = encoder(rgb, quality);
        // A failure at a lower quality also discards the larger JPEG already made.
        if (!result)
            return std::nullopt;
        if (result->size() <= max_photo_bytes)
            break;
    }
    // When no quality fits, this is the last one tried, still above the limit.
    return result;
}

std::optional<Bytes> reencode_photo_jpeg(DecodedPhoto photo, JpegEncoder const& encoder)
{
    // Resampling before turning gives the same picture as turning first,
    // and turns only the small result.
    Image& stored = photo.image;
    bool swap = swaps_sides(photo.orientation);
    // The limit is applied to the upright sides, then swapped back to stored order: a stored 4000
    // x 3000 with a quarter turn asks for 3000 x 4000, gets 1536 x 2048 and is resampled to 2048 x
    // 1536.
    auto [w, h] = swap ? fitted_size(stored.height, stored.width) : fitted_size(stored.width, stored.height);
    if (swap)
        std::swap(w, h);
    if (w != stored.width || h != stored.height)
        stored = resample_lanczos3(stored, w, h);
    Image rgb = flatten_to_rgb8(apply_orientation(std::move(stored), photo.orientation));
    if (photo.icc_profile)
        convert_to_srgb(rgb, *photo.icc_profile);
    return encode_with_ladder(rgb, encoder);
}

}
