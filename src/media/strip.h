#pragma once

// Metadata stripping of MP4 files without changing their length or moving a
// byte: a planner reads box headers and a few small tables and makes a list
// of patches; a reader applies them while the file streams past.

#include "src/media/boxes.h"

#include <filesystem>
#include <memory>

namespace tovix::media {

struct StripPatch {
    std::optional<Bytes> fill; // none = zeros
    std::uint64_t start;
    std::uint64_t end;

    bool operator==(StripPatch const&) const = default;
};

// Sorted by start (stably); where patches overlap the later one wins.
// Immutable once made, shared by every reader.
using StripPlan = std::shared_ptr<std::vector<StripPatch> const>;

// Seconds since 1904-01-01 (the MP4 epoch) now, saturating.
std::uint64_t strip_time_now();
// Absent means unstrippable.
[[nodiscard]] Maybe<StripPlan> plan_mp4_strip(ByteSource&, std::uint64_t time);

// Delivers the source's bytes with the plan applied, in pieces of any size.
// Moves forward only; a new pass needs a new reader.
class StripReader {
public:
    static StripReader over_bytes(ByteView bytes, StripPlan);
    // Delivers at most limit bytes of the file.
    [[nodiscard]] static Result<StripReader> open_file(std::filesystem::path const&, StripPlan, std::uint64_t limit);
    StripReader(StripReader&&) noexcept;
    StripReader& operator=(StripReader&&) noexcept;
    ~StripReader();

    // 0 at the end.
    [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> out);

private:
    StripReader(StripPlan plan)
        : m_plan(std::move(plan))
    {
    }
    StripPlan m_plan;
    ByteView m_bytes;
    int m_fd { -1 };
    std::uint64_t m_limit { 0 };
    std::uint64_t m_position { 0 };
    std::size_t m_next_patch { 0 };
};

// The whole buffer stripped (same length), or nothing when it cannot be.
std::optional<Bytes> strip_mp4_bytes(ByteView, std::uint64_t time = strip_time_now());

}
