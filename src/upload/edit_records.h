#pragma once

// Reads the upload commands' `edit` argument: each record as a JSON object
// keyed by field name (unknown keys skipped) or as an array of its field
// values in order. Refusals are the texts the page sees after the bridge's
// "invalid args `edit` ..." prefix.

#include "runtime/result.h"
#include "src/media/video_edit.h"

#include <nlohmann/json.hpp>
#include <string>

namespace tovix::upload {

// Missing (nullptr) or null: no edit.
[[nodiscard]] Result<std::optional<media::VideoEdit>, std::string> read_video_edit(nlohmann::json const* value);

}
