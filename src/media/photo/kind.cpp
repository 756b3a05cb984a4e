/*
 * Tells file kinds apart by comparing leading bytes with fixed signatures. HEIF and MP4 share the
 * same container, so for both the major brand of the ftyp box decides.
 */
#include "src/media/photo/kind.h"

#include <array>
#include <cstring>
#include <string_view>

namespace tovix::media::photo {

namespace {

bool starts(std::span<std::uint8_t const> bytes, std::size_t at, std::string_view text)
{
    // The size is tested first, so a short file just fails to match.
    return bytes.size() >= at + text.size() && std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

std::string_view major_brand(std::span<std::uint8_t const> bytes)
{
    if (!starts(bytes, 4, "ftyp") || bytes.size() < 12)
        return {};
    // The view points into the caller's bytes and lives no longer than they do.
    return { reinterpret_cast<char const*>(bytes.data()) + 8, 4 };
}

}

std::optional<ImageKind> sniff_image_kind(std::span<std::uint8_t const> bytes)
{
    using namespace std::string_view_literals;
    if (starts(bytes, 0, "\xFF\xD8\xFF"sv))
        return ImageKind::Jpeg;
    if (starts(bytes, 0, "\x89PNG\r\n\x1A\n"sv))
        return ImageKind::Png;
    if (starts(bytes, 0, "GIF8"))
        return ImageKind::Gif;
    if (starts(bytes, 0, "BM"))
        return ImageKind::Bmp;
    // The sv suffix keeps the closing zero byte in the signature; a plain literal would end at the
    // asterisk and match on three bytes.
    if (starts(bytes, 0, "II*\0"sv) || starts(bytes, 0, "MM\0*"sv))
        return ImageKind::Tiff;
    // Bytes 4 to 7 hold the RIFF size, which varies, so they are not compared.
    if (starts(bytes, 0, "RIFF") && starts(bytes, 8, "WEBP"))
        return ImageKind::WebP;
    static constexpr std::array heif_brands { "heic"sv, "heix"sv, "heim"sv, "heis"sv, "hevc"sv, "hevx"sv, "hevm"sv,
        "hevs"sv, "mif1"sv, "msf1"sv };
    auto brand = major_brand(bytes);
    for (auto heif : heif_brands) {
        if (brand == heif)
            return ImageKind::Heif;
    }
    return std::nullopt;
}

bool sniff_mp4_brand(std::span<std::uint8_t const> bytes)
{
    auto brand = major_brand(bytes);
    if (brand.empty())
        return false;
    // Brands are four bytes, padded with spaces. The prefixes cover families such as iso2, mp42
    // and 3gp5.
    return brand == "qt  " || brand == "avc1" || brand == "M4V " || brand == "f4v " || brand == "mmp4"
        || brand.starts_with("iso") || brand.starts_with("mp4") || brand.starts_with("3g");
}

}
