#pragma once

// What an upload learns of a staged MP4 before it is sent (type, display
// size, duration, strip plan, length), and the body the API client streams
// from it: the file read through the strip plan, exactly `length` bytes.

#include "src/media/display_size.h"
#include "src/media/strip.h"
#include "tovix-api/src/stream/body_source.h"

#include <filesystem>

namespace tovix::upload {

struct PreparedVideo {
    std::optional<std::uint64_t> duration_ms;
    std::uint32_t width;
    std::uint32_t height;
    media::StripPlan strip_plan;
    std::uint64_t length;
};

inline constexpr char const* not_media = "not_media";
inline constexpr char const* video_unstrippable = "video_unstrippable";

// Only the major brand counts: QuickTime, MP4, ISO, 3GPP and the few others
// members' devices write.
bool is_accepted_video_brand(media::ByteView head);

struct VideoInfo {
    media::DisplaySize size;
    std::optional<std::uint64_t> duration_ms;
};
// Absent when there is no usable video track.
[[nodiscard]] media::Maybe<VideoInfo> read_video_info(media::ByteSource&);

// Blocking. Failures are texts for kind Media: "not_media",
// "video_unstrippable" or the io error's text.
[[nodiscard]] Result<PreparedVideo> prepare_video_upload(std::filesystem::path const&);

// Opens the file anew for every reader and for the digest. A file that
// became shorter fails at its end with "That file changed while it was
// uploading"; one that grew is sent only up to `length`.
class FileUploadSource final : public api::BodySource {
public:
    FileUploadSource(std::filesystem::path path, media::StripPlan plan, std::uint64_t length, api::ProgressCallback progress = {});
    std::uint64_t len() const override { return m_length; }
    api::IoResult<std::unique_ptr<api::BodyReader>> open() const override;
    api::IoResult<api::Sha256Digest> digest() const override;

private:
    api::IoResult<std::unique_ptr<api::BodyReader>> open_reader(bool with_progress) const;

    std::filesystem::path m_path;
    media::StripPlan m_plan;
    std::uint64_t m_length;
    api::ProgressCallback m_progress;
};

}
