#pragma once

// Remote images: answered from a whole body held in memory (and, for images
// up to 4 MiB, on disk), fetched once however many requests ask at once.
// Bodies over 16 MiB switch their key to windowed fetches of at most 2 MiB
// for 300 s. Whole-fetch failures are recorded for the page.

#include "src/media_proxy/media_context.h"
#include "src/media_proxy/range_answers.h"

#include <optional>
#include <string>

namespace tovix::media {

struct BufferedRequest {
    std::string url;
    std::optional<std::string> range;
    HeadOnly head { HeadOnly::No };
};

// Never fails: every outcome is an answer.
Task<Response> fetch_buffered_media(MediaContext const&, BufferedRequest);

std::string clamp_range_header(std::string_view value);

}
