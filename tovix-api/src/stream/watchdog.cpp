#include "tovix-api/src/stream/watchdog.h"

#include "runtime/time.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames, once
// inlined, for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tovix::api {

namespace {

using HeadOutcome = std::expected<StreamingHead, TransportFailure>;

// Keeps what head() gave in `slot`, owned by the loop: when the tick wins the
// race, a head taken at the same moment is still there to be looked at.
Task<void> head_into(StreamingExchange& exchange, std::optional<HeadOutcome>& slot)
{
    slot = co_await exchange.head();
}

Task<Result<std::expected<std::string, TransportFailure>>> read_all(StreamingExchange& exchange)
{
    std::string body;
    for (;;) {
        auto chunk = co_await exchange.next_chunk();
        if (!chunk)
            co_return std::expected<std::string, TransportFailure>(std::unexpect, chunk.error());
        if (!*chunk)
            co_return std::expected<std::string, TransportFailure>(std::move(body));
        if (body.size() + (*chunk)->size() > max_streamed_answer_bytes)
            co_return std::expected<std::string, TransportFailure>(std::unexpect, TransportFailure { TransportFailure::Class::Other, "response body too large" });
        body += **chunk;
    }
}

// The pump's error replaces whatever the transfer itself reported.
ApiError failure_after(BodyControl control, ApiError otherwise)
{
    if (auto pump = take_pump_error(std::move(control)))
        return ApiError::http("request body source failed: " + pump->message);
    return otherwise;
}

}

ApiResult<HeaderList> streamed_request_headers(HeaderList const& list, std::string_view content_type, uint64_t total)
{
    HeaderList ordered;
    auto add = [&](HeaderPair pair) -> ApiResult<> {
        if (auto checked = check_header_value(pair.value); !checked)
            return checked;
        ordered.push_back(std::move(pair));
        return {};
    };
    auto is_encoding = [](HeaderPair const& pair) { return pair.name == "accept-encoding"; };
    for (auto const& pair : list)
        if (!is_encoding(pair))
            if (auto added = add(pair); !added)
                return std::unexpected(added.error());
    if (auto added = add({ "content-type", std::string(content_type) }); !added)
        return std::unexpected(added.error());
    ordered.push_back({ "content-length", std::to_string(total) });
    for (auto const& pair : list)
        if (is_encoding(pair))
            if (auto added = add(pair); !added)
                return std::unexpected(added.error());
    return ordered;
}

Task<ApiResult<StreamedAnswer>> stream_with_watchdog(Clock& clock, StreamingHttp& http, WatchTimeouts timeouts, StreamedRequest request, WatchdogHooks hooks)
{
    uint64_t const total = request.source->len();
    auto headers = streamed_request_headers(request.headers, request.content_type, total);
    if (!headers)
        co_return std::unexpected(headers.error());
    auto progress = std::make_shared<std::atomic<uint64_t>>(0);
    auto [body, control] = make_stream_body(request.source, progress, hooks.spawn_blocking);
    auto exchange = http.start(StreamingRequest {
        .method = request.method,
        .url = std::move(request.url),
        .headers = std::move(*headers),
        .upload = std::move(body),
        .upload_length = total,
        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(streamed_request_timeout),
    });

    UploadWatch watch(total, progress, timeouts, clock.now());
    auto const period = watch_tick_period(timeouts.stall_window);
    TimePoint next_tick = clock.now();
    std::optional<StreamingHead> head;
    while (!head) {
        if (clock.now() >= next_tick) {
            // An answer already waiting wins over the tick that is due with it.
            if (auto waiting = exchange->try_head()) {
                if (!*waiting) {
                    exchange.reset();
                    co_return std::unexpected(failure_after(std::move(control), api_error_from_transport(waiting->error())));
                }
                head = std::move(**waiting);
                break;
            }
            TimePoint const tick = next_tick;
            if (auto stall = watch.check(tick)) {
                exchange.reset();
                co_return std::unexpected(failure_after(std::move(control), std::move(*stall)));
            }
            // A late tick is not made up: the next one comes a period later.
            next_tick = std::max(tick + period, clock.now());
            if (next_tick == clock.now())
                next_tick += period;
            continue;
        }
        std::optional<HeadOutcome> arrived;
        auto waited = co_await timeout_at(clock, next_tick, head_into(*exchange, arrived));
        if (arrived && *arrived) {
            head = std::move(**arrived);
            break;
        }
        // The tick came first; a wait given up leaves the transfer as it was.
        if (!waited || !arrived)
            continue;
        exchange.reset();
        co_return std::unexpected(failure_after(std::move(control), api_error_from_transport(arrived->error())));
    }

    if (hooks.on_head)
        hooks.on_head(*head);
    auto answer = co_await timeout(clock, answer_body_deadline, read_all(*exchange));
    // Dropping the control releases a pump still waiting to hand over a
    // chunk the service never took; its error is not looked at.
    { BodyControl released = std::move(control); }
    if (!answer)
        co_return std::unexpected(ApiError::timeout(StallKind::TransferTooSlow));
    if (!*answer)
        co_return std::unexpected(api_error_from_transport(answer->error()));
    co_return StreamedAnswer { head->status, std::move(**answer) };
}

}
