/*
 * Answers a request for a remote medium from the cache, or from an upstream opened at the
 * requested start. media_stream_answer puts the lookup and the opening under one deadline and
 * hands either result to stream_media_body in the same form. On an upstream error,
 * stream_error_status decides the route: an error with a message is logged as a stream failure,
 * one without is answered by its status alone.
 */
#include "src/media_proxy/stream_open.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames, once
// inlined, for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "runtime/time.h"
#include "src/media_proxy/media_uri.h"
#include "src/media_proxy/stream_adapter.h"
#include "src/media_proxy/stream_pump.h"
#include "src/media_proxy/upstream.h"

#include <fmt/format.h>

namespace tovix::media {

StreamErrorStatus stream_error_status(UpstreamError const& error)
{
    if (std::holds_alternative<NotReady>(error))
        return { 503, std::nullopt };
    if (auto const* api_error = std::get_if<api::ApiError>(&error)) {
        if (api_error->kind() == api::ApiError::Kind::InvalidRequest)
            return { 400, std::nullopt };
        if (api_error->kind() == api::ApiError::Kind::Timeout)
            return { 504, upstream_error_text(error) };
    }
    // Also reached by API errors of other kinds, which fall through the block above.
    return { 502, upstream_error_text(error) };
}

Response stream_failure_response(MediaContext const& context, std::string_view url, ByteRange const& range, std::string_view message, uint16_t status)
{
    context.proxy->log_line(fmt::format("[media] stream failed for {}: {}", url_host(url), message));
    if (requested_start(range) != 0)
        return failing_stream_response(context.runtime.blocking_pool());
    return no_store_response(status);
}

Task<Response> media_stream_answer(MediaContext context, std::string url, bool video, std::optional<std::string> range_text)
{
    // Fixed first: the lookup, the permit wait and the head all count.
    TimePoint const deadline = context.runtime.clock().now() + stream_head_deadline;
    auto const range = parse_range_header(range_text);
    uint64_t const start = requested_start(range);
    auto key = context.proxy->key_of(url);

    auto looking = timeout_at(context.runtime.clock(), deadline, lookup_cached_media(context, key));
    auto cached = co_await std::move(looking);
    // The outer value is missing when time ran out, the inner one when nothing was cached. Both
    // count as a miss, and the opening gets only what is left of the deadline.
    if (cached && *cached) {
        UpstreamAnswer answer;
        answer.status = 200;
        answer.content_type = (*cached)->content_type;
        // The length lets check_stream_answer turn this 200 into a partial answer: a cached body
        // of 1000 bytes asked for from 400 becomes "bytes 400-999/1000". A missing body counts as
        // empty.
        answer.exact_length = (*cached)->body ? (*cached)->body->size() : 0;
        answer.body = MemoryBody { (*cached)->body };
        co_return stream_media_body(context, std::move(answer), range, std::move(key));
    }

    auto opening = timeout_at(context.runtime.clock(), deadline, open_upstream_media(context, url, video, start));
    auto opened = co_await std::move(opening);
    if (!opened)
        co_return stream_failure_response(context, url, range, "no headers in time", 504);
    if (!*opened) {
        auto [status, message] = stream_error_status(opened->error());
        if (!message)
            co_return stream_status_response(context.runtime.blocking_pool(), status, start);
        co_return stream_failure_response(context, url, range, *message, status);
    }
    co_return stream_media_body(context, std::move(**opened), range, std::move(key));
}

}
