/*
 * Turns codec configuration records into the codec strings a video decoder is configured with, and
 * reads a track's rotation from its header matrix. The stsd reader looks at the first sample entry
 * only, picks the configuration box that matches the entry type, walks the child boxes to find it,
 * and passes its payload to the matching string function. Each string function checks the record's
 * length before indexing and gives nothing when it is too short. Sizes read from the data are
 * checked against the bytes left before they are used to move on.
 */
#include "src/media/codec_strings.h"

#include "src/media/boxes.h"

#include <fmt/format.h>

namespace tovix::media {

std::optional<std::string> avc_codec_string(ByteView p)
{
    if (p.size() < 4)
        return std::nullopt;
    // Bytes 1 to 3 are profile, compatibility flags and level: 64 00 28 in hex gives avc1.640028.
    return fmt::format("avc1.{:02X}{:02X}{:02X}", p[1], p[2], p[3]);
}

std::optional<std::string> hevc_codec_string(std::string_view prefix, ByteView p)
{
    if (p.size() < 13)
        return std::nullopt;
    static constexpr char const* spaces[] = { "", "A", "B", "C" };
    // The string wants the 32 compatibility flags in reverse bit order: 0x60000000 becomes 6.
    std::uint32_t flags = be32(p.data() + 2), reversed = 0;
    for (int bit = 0; bit < 32; ++bit)
        reversed |= ((flags >> bit) & 1u) << (31 - bit);
    // Byte 1 packs the profile space in its top two bits, then the tier bit, then a five-bit
    // profile; byte 12 is the level. Profile 1, those flags, level 93 and a first constraint byte
    // of B0 give hvc1.1.6.L93.B0.
    std::string text = fmt::format("{}.{}{}.{:X}.{}{}", prefix, spaces[p[1] >> 6], p[1] & 0x1F, reversed,
        (p[1] & 0x20) ? 'H' : 'L', p[12]);
    int last = 11;
    // Trailing zero bytes among the six constraint bytes are dropped, while a zero before a
    // non-zero byte is kept as ".0".
    while (last >= 6 && p[std::size_t(last)] == 0)
        --last;
    for (int i = 6; i <= last; ++i)
        text += fmt::format(".{:X}", p[std::size_t(i)]);
    return text;
}

std::optional<std::string> vp9_codec_string(ByteView p)
{
    if (p.size() < 7)
        return std::nullopt;
    // The payload starts with four bytes of version and flags, so the profile is at byte 4. The
    // bit depth is the upper half of byte 6: 0, 31 and 0x82 give vp09.00.31.08.
    return fmt::format("vp09.{:02}.{:02}.{:02}", p[4], p[5], p[6] >> 4);
}

std::optional<std::string> av1_codec_string(ByteView p)
{
    if (p.size() < 3)
        return std::nullopt;
    // Bit 0x40 marks high bit depth and 0x20 raises it from 10 to 12; 0x20 alone still means 8.
    int depth = (p[2] & 0x60) == 0x60 ? 12 : (p[2] & 0x40) ? 10 : 8;
    return fmt::format("av01.{}.{:02}{}.{:02}", p[1] >> 5, p[1] & 0x1F, (p[2] & 0x80) ? 'H' : 'M', depth);
}

std::optional<DecoderSetup> decoder_config_from_stsd(ByteView s)
{
    if (s.size() < 20)
        return std::nullopt;
    std::uint64_t entry = be32(s.data() + 16);
    // 94 is the 86-byte visual entry plus one child box header. Together the two bounds guarantee
    // at least 110 bytes, which covers every fixed offset read below.
    if (entry < 94 || entry > s.size() - 16)
        return std::nullopt;
    BoxType type = be32(s.data() + 20);
    BoxType wanted;
    if (type == "avc1"_box || type == "avc3"_box)
        wanted = "avcC"_box;
    else if (type == "hvc1"_box || type == "hev1"_box)
        wanted = "hvcC"_box;
    else if (type == "vp09"_box)
        wanted = "vpcC"_box;
    else if (type == "av01"_box)
        wanted = "av1C"_box;
    else
        return std::nullopt;
    DecoderSetup setup { .codec = {}, .description = {}, .coded_width = be16(s.data() + 48), .coded_height = be16(s.data() + 50) };

    // The entry's child boxes follow its 86 bytes of visual sample entry.
    std::optional<ByteView> child;
    // 102 is the entry's start at 16 plus 86. Both counters move together, so at + left stays at
    // the entry's end.
    std::uint64_t at = 102, left = entry - 86;
    while (left > 7) {
        std::uint64_t size = be32(s.data() + at);
        // A size below 8 would not get past its own header, and 0 would loop forever.
        if (size < 8 || size > left)
            return std::nullopt;
        if (be32(s.data() + at + 4) == wanted) {
            child = s.subspan(at, size);
            break;
        }
        at += size;
        left -= size;
    }
    if (!child)
        return std::nullopt;
    ByteView payload = child->subspan(8);
    std::optional<std::string> codec;
    if (wanted == "avcC"_box) {
        if (child->size() < 12)
            return std::nullopt;
        codec = avc_codec_string(payload);
        setup.description.assign(payload.begin(), payload.end());
    } else if (wanted == "hvcC"_box) {
        // The four characters come from the entry type, so hvc1 and hev1 each keep their own
        // prefix.
        char prefix[4] = { char(type >> 24), char(type >> 16), char(type >> 8), char(type) };
        codec = hevc_codec_string(std::string_view(prefix, 4), payload);
        setup.description.assign(payload.begin(), payload.end());
    } else if (wanted == "vpcC"_box) {
        if (child->size() < 15)
            return std::nullopt;
        // The description stays empty for VP9; the codec string is all that is taken from this
        // box.
        codec = vp9_codec_string(payload);
    } else {
        codec = av1_codec_string(payload);
        setup.description.assign(payload.begin(), payload.end());
    }
    if (!codec)
        return std::nullopt;
    setup.codec = std::move(*codec);
    return setup;
}

std::uint16_t track_rotation(ByteView t)
{
    // Version 1 headers hold 64-bit times and duration, which push the matrix 12 bytes further on.
    std::size_t matrix = !t.empty() && t[0] == 1 ? 52 : 40;
    if (t.size() < matrix + 20)
        return 0;
    auto at = [&](std::size_t offset) { return std::int32_t(be32(t.data() + matrix + offset)); };
    std::int32_t a = at(0), b = at(4), c = at(12), d = at(16);
    // Only exact right-angle turns are recognized, by the signs of the terms and not their scale.
    // With a and d zero, a positive b and negative c mean 90; mirrored or skewed matrices fall
    // through to 0.
    if (a != 0)
        return b == 0 && c == 0 && a < 0 && d < 0 ? 180 : 0;
    if (d != 0)
        return 0;
    if (b > 0 && c < 0)
        return 90;
    if (b < 0 && c > 0)
        return 270;
    return 0;
}

}
