#pragma once

// A request with a streamed body, watched instead of timed out: its own
// time-out is lifted to 24 h, and the watch (UploadWatch) ends it when the
// body stops moving or the answer is late; once the head is in, the whole
// answer must arrive within 35 s.

#include "tovix-api/src/stream/streaming_http.h"
#include "tovix-api/src/stream/upload_watch.h"
#include "runtime/clock.h"
#include "runtime/task.h"

#include <functional>
#include <memory>

namespace tovix::api {

struct StreamedRequest {
    std::string method { "POST" };
    ParsedUrl url;
    // The standard headers followed by the request's own, as the request
    // sender prepared them.
    HeaderList headers;
    std::string content_type;
    std::shared_ptr<BodySource const> source;
};

struct StreamedAnswer {
    uint16_t status { 0 };
    std::string body;
};

// Longer answers fail, so a misbehaving server cannot exhaust memory.
inline constexpr size_t max_streamed_answer_bytes = size_t(64) << 20;

// non-accept-encoding headers in list order, content-type, content-length,
// then the accept-encoding headers; a refused value fails here.
ApiResult<HeaderList> streamed_request_headers(HeaderList const&, std::string_view content_type, uint64_t total);

struct WatchdogHooks {
    // Called with the answer's head before its body is read (the clock offset).
    std::function<void(StreamingHead const&)> on_head;
    // Runs the body pump on the blocking pool; its own thread when empty.
    std::function<void(std::function<void()>)> spawn_blocking;
};

Task<ApiResult<StreamedAnswer>> stream_with_watchdog(Clock&, StreamingHttp&, WatchTimeouts, StreamedRequest, WatchdogHooks = {});

}
