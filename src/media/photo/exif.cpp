/*
 * Walks the first directory of a TIFF block to the orientation tag, reading numbers through two
 * lambdas that follow the block's byte order.
 */
#include "src/media/photo/exif.h"

#include <cstring>

namespace tovix::media::photo {

Orientation exif_orientation(std::span<std::uint8_t const> tiff)
{
    if (tiff.size() >= 6 && std::memcmp(tiff.data(), "Exif\0\0", 6) == 0)
        tiff = tiff.subspan(6);
    if (tiff.size() < 8)
        return Orientation::Upright;
    bool little;
    if (std::memcmp(tiff.data(), "II*\0", 4) == 0)
        little = true;
    else if (std::memcmp(tiff.data(), "MM\0*", 4) == 0)
        little = false;
    else
        return Orientation::Upright;
    // Neither lambda checks bounds; each use follows a size test that covers it.
    auto u16 = [&](std::size_t at) -> std::uint32_t {
        return little ? tiff[at] | (tiff[at + 1] << 8) : (tiff[at] << 8) | tiff[at + 1];
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t { return little ? u16(at) | (u16(at + 2) << 16) : (u16(at) << 16) | u16(at + 2); };

    // Held in 64 bits so that adding to an offset near 4 GiB cannot wrap past the size test.
    std::uint64_t ifd = u32(4);
    if (ifd + 2 > tiff.size())
        return Orientation::Upright;
    std::uint32_t entries = u16(ifd);
    for (std::uint32_t i = 0; i < entries; ++i) {
        std::uint64_t entry = ifd + 2 + 12ull * i;
        // The entry count comes from the file; the walk ends at the first entry that does not fit
        // whole.
        if (entry + 12 > tiff.size())
            break;
        if (u16(entry) != 0x0112)
            continue;
        // SHORT, one value, held in the first two bytes of the value field.
        if (u16(entry + 2) != 3 || u32(entry + 4) != 1)
            return Orientation::Upright;
        std::uint32_t value = u16(entry + 8);
        // Tested before the cast, as 0 or 9 would name no orientation.
        return value >= 1 && value <= 8 ? Orientation(value) : Orientation::Upright;
    }
    return Orientation::Upright;
}

}
