#pragma once

// The edit step of a video upload: writes what the page asked for (a trimmed
// copy, a copy with the page's re-encoded picture, or an MP4 of the page's
// chunks alone) into a new staged file. Blocking; the upload commands run it
// on the blocking pool. Every failure is a text for kind Media.

#include "src/media/staged_store.h"
#include "src/media/video_edit.h"

#include <filesystem>
#include <iosfwd>

namespace tovix::upload {

struct EditedCopy {
    std::filesystem::path path;
    // Removes the copy when released.
    media::StagedMedia holder;
};

inline constexpr char const* video_untrimmable = "video_untrimmable";

// The source is only read. The result file and (with `reencoded`) the chunk
// file are removed when the step fails; the chunk file also when it succeeds.
[[nodiscard]] Result<EditedCopy> apply_video_edit(media::StagedMedia::DirResolver const& staged_dir,
    std::filesystem::path const& source, media::VideoEdit const&, std::ostream& log);

}
