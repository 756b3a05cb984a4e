/*
 * Downloads a bundle into memory, trying again after failures. fetch_bundle runs the attempts one
 * after another, each under its own time limit and after a growing wait, while fetch_once makes a
 * single attempt: it follows redirects, checks the status and collects the body. Size limits are
 * applied to the announced length first and then to the bytes that really arrive. A failed
 * attempt's partial body is dropped, so each retry starts from the first byte.
 */
#include "updater/bundle_fetch.h"

#include "runtime/time.h"
#include "tovix-api/src/stream/streaming_http.h"
#include "updater/hotswap_log.h"
#include "updater/update_check.h"

#include <algorithm>
#include <charconv>

namespace tovix::updater {

namespace {

// Covers one whole attempt, with its redirects and body; the waits between attempts are not
// counted.
constexpr auto s_download_timeout = std::chrono::seconds(300);
constexpr int s_max_redirects = 5;
// curl hands out small pieces; progress is reported per piece of about this size.
constexpr std::size_t s_progress_piece = 64 * 1024;

bool is_redirect(std::uint16_t status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The announced length, or none when the header is missing, overflows 64 bits or has anything
// besides digits: "12a" gives none. The download then goes on as one of unknown length.
std::optional<std::uint64_t> content_length(api::StreamingHead const& head)
{
    auto text = head.header("content-length");
    if (!text)
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size())
        return std::nullopt;
    return value;
}

Task<Result<std::string, HotswapError>> fetch_once(api::StreamingHttp& http, std::string const& url, api::HeaderList const& headers,
    FetchSettings const& settings, FetchProgress const& progress)
{
    auto target = api::ParsedUrl::parse(url);
    if (!target)
        co_return fail(HotswapError::network("invalid bundle URL: " + target.error()));
    for (int hop = 0;; ++hop) {
        api::StreamingRequest request;
        request.url = *target;
        request.headers = headers;
        auto exchange = http.start(std::move(request));
        auto head = co_await exchange->head();
        if (!head)
            co_return fail(HotswapError::network(head.error().text));
        // Hops 0 to 4 may redirect, so five redirects are followed. A sixth, or one without a
        // location, falls through to the status check and ends as an HTTP error.
        if (is_redirect(head->status) && hop < s_max_redirects) {
            auto location = head->header("location");
            if (location) {
                // Joined to the address of the current hop, not the first one, so a relative
                // location resolves against the server that sent it.
                auto next = target->join(*location);
                if (!next)
                    co_return fail(HotswapError::network("invalid redirect: " + next.error()));
                if (settings.require_https && next->scheme() != "https")
                    co_return fail(HotswapError::insecure_url(next->text()));
                target = std::move(next);
                continue;
            }
        }
        if (head->status < 200 || head->status > 299)
            co_return fail(HotswapError::http(head->status, "bundle download failed"));

        auto total = content_length(*head);
        // Refuses before any of the body is read; a length equal to the limit passes.
        if (total && *total > settings.max_bundle_size)
            co_return fail(HotswapError::bundle_too_large(*total, settings.max_bundle_size));
        std::string body;
        // Without an announced length this reserves 1 MiB, or the limit if that is smaller.
        body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total.value_or(1 << 20), settings.max_bundle_size)));
        std::size_t reported = 0;
        for (;;) {
            auto chunk = co_await exchange->next_chunk();
            if (!chunk)
                co_return fail(HotswapError::network(chunk.error().text));
            // An empty chunk result without an error marks the end of the body.
            if (!*chunk)
                break;
            // The announced length may be absent or wrong, so the limit is checked again before
            // each piece is appended.
            auto count = body.size() + (*chunk)->size();
            if (count > settings.max_bundle_size)
                co_return fail(HotswapError::bundle_too_large(count, settings.max_bundle_size));
            body += **chunk;
            if (body.size() - reported >= s_progress_piece) {
                reported = body.size();
                progress(body.size(), total);
            }
        }
        // Reports the remainder that did not fill a last piece. An empty body needs its own test,
        // since `reported` and the size are then both 0 and no report would be made.
        if (reported != body.size() || body.empty())
            progress(body.size(), total);
        co_return body;
    }
}

}

std::chrono::seconds retry_delay(std::uint32_t attempt)
{
    // The cap also keeps the shift within the width of an int for large attempt numbers. Attempt 3
    // gives 1 << 2, so 4 seconds.
    return std::chrono::seconds(attempt >= 5 ? 16 : 1 << (attempt - 1));
}

Task<Result<std::string, HotswapError>> fetch_bundle(api::StreamingHttp& http, Clock& clock, std::string url, HeaderMap headers,
    FetchSettings settings, FetchProgress progress)
{
    std::optional<HotswapError> last;
    // Attempt 0 is the first try and comes without a wait, so max_retries of 3 allows four
    // attempts.
    for (std::uint32_t attempt = 0; attempt <= settings.max_retries; ++attempt) {
        if (attempt > 0) {
            auto delay = retry_delay(attempt);
            log(LogLevel::Info, "[hotswap] Retry {}/{} after {}s", attempt, settings.max_retries, delay.count());
            // A wait that fails ends the whole fetch at once, with no further attempts.
            if (auto slept = co_await sleep_for(clock, delay); !slept)
                co_return fail(HotswapError::network(slept.error().message()));
        }
        log(LogLevel::Info, "[hotswap] Downloading bundle from: {}", url);
        Result<std::string, HotswapError> outcome = fail(HotswapError::network("no attempt"));
        if (auto list = check_headers(headers); !list) {
            outcome = fail(list.error());
        } else {
            // Two results are nested here: the outer one fails when the time limit ends the
            // attempt, the inner one is the fetch's own outcome.
            auto attempt_outcome = co_await timeout(clock, s_download_timeout, fetch_once(http, url, *list, settings, progress));
            if (!attempt_outcome)
                outcome = fail(HotswapError::network(attempt_outcome.error().message()));
            else
                outcome = std::move(*attempt_outcome);
        }
        if (outcome)
            co_return outcome;
        log(LogLevel::Warning, "[hotswap] Download attempt {} failed: {}", attempt + 1, outcome.error().message());
        last = outcome.error();
    }
    // `last` is set by now: the loop runs at least once, and each pass either returns or stores
    // its error.
    co_return fail(*last);
}

}
