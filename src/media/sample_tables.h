#pragma once

// Sample tables of one track (stts, ctts, stss, stsz, stsc, stco/co64) read
// into one list of samples. Hostile tables can declare millions of samples in
// a few bytes, so every movie draws its samples from one budget.

#include "src/media/big_endian.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace tovix::media {

inline constexpr std::uint64_t max_track_samples = 16'777'216;

// Samples left for one movie (or one probe) in all its tracks.
class SampleBudget {
public:
    explicit SampleBudget(std::uint64_t samples = max_track_samples)
        : m_left(samples)
    {
    }
    std::uint64_t left() const { return m_left; }
    void take(std::uint64_t samples) { m_left -= samples; }

private:
    std::uint64_t m_left;
};

// Timing first (parse_sample_times), then place (place_samples) fills offset
// and size in the same list, so a track never holds two lists of its samples.
struct Mp4Sample {
    std::uint64_t offset { 0 };
    std::uint64_t decode_time { 0 };
    std::int64_t composition_offset { 0 };
    std::uint32_t size { 0 };
    std::uint32_t duration { 0 };
    bool sync { true };

    bool operator==(Mp4Sample const&) const = default;
};

// Sizes as the stsz payload holds them, borrowed from it.
class SampleSizes {
public:
    std::uint32_t count() const { return m_count; }
    std::uint32_t operator[](std::uint64_t index) const { return m_fixed ? m_fixed : be32(m_table + 4 * index); }

private:
    friend std::optional<SampleSizes> parse_sample_sizes(ByteView stsz, std::uint64_t sample_count);
    std::uint32_t m_fixed { 0 };
    std::uint32_t m_count { 0 };
    std::uint8_t const* m_table { nullptr };
};

// Absent for tables that do not hold their entries, a sample number 0 or past
// the end, or more samples than the budget and the per-track limit allow. The
// budget is charged only for a usable table.
std::optional<std::vector<Mp4Sample>> parse_sample_times(ByteView stts, std::optional<ByteView> ctts,
    std::optional<ByteView> stss, SampleBudget&);
std::optional<SampleSizes> parse_sample_sizes(ByteView stsz, std::uint64_t sample_count);
// offset_width is 4 (stco) or 8 (co64). Every sample must end within file_length.
[[nodiscard]] bool place_samples(ByteView stsz, ByteView stsc, ByteView chunk_offsets, unsigned offset_width,
    std::vector<Mp4Sample>& samples, std::uint64_t file_length);

}
