#pragma once

// What a video decoder must be configured with, read from a sample entry or
// a Matroska track: the codec string, the configuration record and the
// coded size; and the display rotation of an MP4 track.

#include "src/media/big_endian.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::media {

struct DecoderSetup {
    std::string codec;
    std::vector<std::uint8_t> description;
    std::uint32_t coded_width { 0 };
    std::uint32_t coded_height { 0 };
};

// From the whole stsd box (its first entry at byte 16).
std::optional<DecoderSetup> decoder_config_from_stsd(ByteView stsd);

std::optional<std::string> avc_codec_string(ByteView avcc);
std::optional<std::string> hevc_codec_string(std::string_view prefix, ByteView hvcc);
std::optional<std::string> vp9_codec_string(ByteView vpcc);
std::optional<std::string> av1_codec_string(ByteView av1c);

// 0, 90, 180 or 270 degrees, from the tkhd payload's matrix.
std::uint16_t track_rotation(ByteView tkhd);

}
