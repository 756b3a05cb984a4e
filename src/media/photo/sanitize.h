#pragma once

// Sanitising a file the page is about to upload: a photo comes back as a
// fresh JPEG made from its pixels alone; an MP4 comes back stripped of its
// metadata, at the same length. Decoding and encoding run on the blocking
// pool, one job each.

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "src/media/photo/image.h"
#include "src/state/app_error.h"

#include <string>

namespace tovix::media::photo {

// A photo file above this many bytes is refused before it is looked at.
inline constexpr std::size_t max_photo_file_bytes = 67'108'864;

struct SanitizedMedia {
    Bytes body;
    std::string content_type;
};

Task<Result<SanitizedMedia, AppError>> sanitize_media(RuntimeHandle, Bytes);

// {"body": bin, "contentType": str}; an error text when the body cannot be
// written as a bin.
Result<Bytes, std::string> sanitize_result_msgpack(SanitizedMedia const&);

}
