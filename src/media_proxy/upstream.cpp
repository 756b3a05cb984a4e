/*
 * Opens media requests for the proxy and turns what comes back into an answer or an UpstreamError.
 * The three fetches begin with acquire_upstream_permit, take the media client from the grant, and
 * differ in how long they keep the permit: fetch_whole_media and fetch_upstream_range release it
 * once the body has been read, while open_upstream_media hands it on with the unread body. Each is
 * a coroutine that takes the context by reference, so the context must outlive the task; the URL
 * is taken by value and lives in the task itself.
 */
#include "src/media_proxy/upstream.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames, once
// inlined, for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "src/media_proxy/range_answers.h"
#include "src/media_proxy/session.h"

namespace tovix::media {

namespace {

constexpr uint64_t s_limit = api::media_proxy_limit;

Upstream<api::MediaResponse> too_large_or(api::ApiError error)
{
    // Only the size error is lifted out of the client's error type, so callers meet one TooLarge
    // whether the announced length or the read itself hit the limit.
    if (error.kind() == api::ApiError::Kind::MediaTooLarge)
        return std::unexpected(UpstreamError(TooLarge {}));
    return std::unexpected(UpstreamError(std::move(error)));
}

// A length the body really has: curl decodes a content-encoding, so the
// announced length of an encoded body says nothing about the decoded one.
std::optional<uint64_t> exact_length(api::StreamingHead const& head)
{
    if (head.header("content-encoding"))
        return std::nullopt;
    // A missing header and unreadable text both end as no length, which means unknown, not zero.
    auto text = head.header("content-length");
    return text ? parse_u64(*text) : std::nullopt;
}

}

std::string upstream_error_text(UpstreamError const& error)
{
    if (std::holds_alternative<NotReady>(error))
        return "no client";
    if (std::holds_alternative<TooLarge>(error))
        return "media body exceeds " + std::to_string(s_limit) + " bytes";
    return redact_url_from_error(std::get<api::ApiError>(error).display());
}

std::string redact_url_from_error(std::string_view text)
{
    constexpr std::string_view marker = " for url (";
    auto at = text.find(marker);
    if (at == std::string_view::npos)
        return std::string(text);
    // Keeps what follows the parenthesis: "failed for url (abc): reset" becomes "failed: reset".
    // With no closing parenthesis the end of the URL is unknown, so everything from the marker on
    // is dropped.
    auto close = text.find(')', at + marker.size());
    if (close == std::string_view::npos)
        return std::string(text.substr(0, at));
    return std::string(text.substr(0, at)) + std::string(text.substr(close + 1));
}

Task<Upstream<UpstreamGrant>> acquire_upstream_permit(MediaContext const& context)
{
    // Session ranges nobody reads give their permits back first, whoever asks.
    context.proxy->sessions().sweep_idle_ranges(context.runtime.clock().now());
    auto acquiring = context.proxy->upstream_permits().acquire();
    auto permit = co_await std::move(acquiring);
    if (!permit)
        co_return std::unexpected(UpstreamError(NotReady {}));
    // Asked for only after the wait, since the installed client may have changed or gone while the
    // task was queued.
    auto client = context.client();
    if (!client)
        co_return std::unexpected(UpstreamError(NotReady {}));
    co_return UpstreamGrant { std::move(*permit), std::move(*client) };
}

Task<Upstream<api::MediaResponse>> fetch_whole_media(MediaContext const& context, std::string url)
{
    auto acquiring = acquire_upstream_permit(context);
    auto grant = co_await std::move(acquiring);
    if (!grant)
        co_return std::unexpected(grant.error());
    auto media = grant->client.media();
    if (!media)
        co_return std::unexpected(UpstreamError(media.error()));
    auto requesting = (*media)->media_request(std::move(url), std::nullopt, api::MediaHeaderProfile::Image);
    auto live = co_await std::move(requesting);
    if (!live)
        co_return std::unexpected(UpstreamError(live.error()));
    // The head is copied out before read_media_body takes *live by move. The status is passed on
    // as it came, whatever its value.
    api::MediaResponse response;
    response.status = live->head.status;
    response.content_type = api::header_text(live->head.headers, "content-type");
    response.content_range = api::header_text(live->head.headers, "content-range");
    response.accept_ranges = api::header_text(live->head.headers, "accept-ranges");
    // A body announced at exactly the limit passes; one byte more fails before the body is read.
    // An encoded body has no exact length, so there the limit given to read_media_body has to stop
    // it.
    if (auto length = exact_length(live->head); length && *length > s_limit)
        co_return std::unexpected(UpstreamError(TooLarge {}));
    auto reading = api::read_media_body(std::move(*live), s_limit);
    auto body = co_await std::move(reading);
    // Released before the result is looked at, so a failed read gives the permit back as early as
    // a good one.
    grant->permit.release();
    if (!body)
        co_return too_large_or(std::move(body.error()));
    response.body = std::move(*body);
    co_return response;
}

Task<Upstream<UpstreamAnswer>> open_upstream_media(MediaContext const& context, std::string url, bool video, uint64_t start)
{
    auto acquiring = acquire_upstream_permit(context);
    auto grant = co_await std::move(acquiring);
    if (!grant)
        co_return std::unexpected(grant.error());
    auto media = grant->client.media();
    if (!media)
        co_return std::unexpected(UpstreamError(media.error()));
    // A start of 500 asks for "bytes=500-".
    std::optional<std::string> range;
    if (start != 0)
        range = "bytes=" + std::to_string(start) + "-";
    auto profile = video ? api::MediaHeaderProfile::App : api::MediaHeaderProfile::Image;
    auto requesting = (*media)->media_request(std::move(url), std::move(range), profile);
    auto live = co_await std::move(requesting);
    if (!live)
        co_return std::unexpected(UpstreamError(live.error()));
    UpstreamAnswer answer;
    answer.status = live->head.status;
    answer.content_type = api::header_text(live->head.headers, "content-type");
    answer.content_range = api::header_text(live->head.headers, "content-range");
    answer.accept_ranges = api::header_text(live->head.headers, "accept-ranges");
    // Must be taken before the next line moves *live away. No size limit is applied here; the
    // caller reads the body and has to bound it.
    answer.exact_length = exact_length(live->head);
    answer.body = std::move(*live);
    // Moved out of the grant, which ends with this coroutine, so the permit stays taken while the
    // answer holds it.
    answer.permit = std::move(grant->permit);
    co_return answer;
}

Task<Upstream<api::MediaResponse>> fetch_upstream_range(MediaContext const& context, std::string url, std::string range)
{
    auto acquiring = acquire_upstream_permit(context);
    auto grant = co_await std::move(acquiring);
    if (!grant)
        co_return std::unexpected(grant.error());
    auto media = grant->client.media();
    if (!media)
        co_return std::unexpected(UpstreamError(media.error()));
    // The range text goes out as the caller wrote it. The limit is enforced inside fetch_media,
    // whose size error becomes TooLarge below.
    auto fetching = (*media)->fetch_media(std::move(url), std::move(range), s_limit, api::MediaHeaderProfile::Image);
    auto answer = co_await std::move(fetching);
    grant->permit.release();
    if (!answer)
        co_return too_large_or(std::move(answer.error()));
    co_return std::move(*answer);
}

}
