#pragma once

// What the page asks of a staged video before it is uploaded: keep a time
// window, and optionally replace it with the page's own re-encoding, whose
// frames lie back to back in a second staged file (video frames first, then
// audio frames). Plain data; the upload commands read it from their `edit`
// argument and the edit step judges the values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovix::media {

struct ChunkSpec {
    std::uint32_t size { 0 };
    std::int64_t timestamp_us { 0 };
    bool key { false };

    bool operator==(ChunkSpec const&) const = default;
};

struct ReencodedAudio {
    std::uint32_t sample_rate { 0 };
    std::uint16_t channels { 0 };
    std::string config {}; // base64 of the AudioSpecificConfig
    std::vector<ChunkSpec> chunks {};

    bool operator==(ReencodedAudio const&) const = default;
};

struct Reencoded {
    std::string staged_id {};
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    std::string avcc {}; // base64 of the AVCDecoderConfigurationRecord
    std::vector<ChunkSpec> chunks {};
    std::optional<ReencodedAudio> audio {};

    bool operator==(Reencoded const&) const = default;
};

struct VideoEdit {
    std::uint64_t start_ms { 0 };
    std::uint64_t max_ms { 0 };
    std::optional<Reencoded> reencoded {};

    bool operator==(VideoEdit const&) const = default;
};

}
