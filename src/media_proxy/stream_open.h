#pragma once

// Opening a remote medium as a stream answer: from the memory or disk cache
// when it is there, else from the media host under one of the 20 upstream
// permits, with 45 s for the permit wait and the answer's head together.

#include "src/media_proxy/media_context.h"
#include "src/media_proxy/range_answers.h"
#include "src/media_proxy/upstream_error.h"

#include <chrono>
#include <optional>
#include <string>

namespace tovix::media {

inline constexpr Duration stream_head_deadline = std::chrono::seconds(45);

struct StreamErrorStatus {
    uint16_t status;
    std::optional<std::string> message;
};
StreamErrorStatus stream_error_status(UpstreamError const&);

// Logs "[media] stream failed for <host>: <message>"; a request from a
// non-zero start then gets the failing stream (the element reopens), one
// from 0 the error's status.
Response stream_failure_response(MediaContext const&, std::string_view url, ByteRange const&, std::string_view message, uint16_t status);

Task<Response> media_stream_answer(MediaContext, std::string url, bool video, std::optional<std::string> range);

}
