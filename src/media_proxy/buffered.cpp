/*
 * Answers a media request from memory, then from the disk cache, then from upstream, where the
 * whole body is fetched and kept so that later ranges can be cut from it. Requests for one key
 * queue on a flight, and each looks in the caches again once it holds it. A body too large to
 * fetch whole marks its key as windowed, and such keys get clamped range requests whose answers
 * are not cached. The generation read at the start goes with each store, which lets a disk write
 * from before a reset be dropped.
 */
#include "src/media_proxy/buffered.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames, once
// inlined, for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "src/media_proxy/media_uri.h"
#include "src/media_proxy/upstream.h"

#include <fmt/format.h>

namespace tovix::media {

namespace {

uint64_t unix_now(MediaContext const& context)
{
    auto since = context.runtime.clock().system_now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock before 1970 gives 0; the cast would otherwise wrap to a huge number.
    return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

// True only for URLs without a query under /images/ on the configured host; an empty host setting
// turns it off.
bool is_long_lived(MediaProxySettings const& settings, std::string_view url)
{
    if (settings.gif_media_host.empty())
        return false;
    return url.starts_with("https://" + settings.gif_media_host + "/images/") && url.find('?') == std::string_view::npos;
}

// Takes tab, 0x20 to 0x7e and 0x80 upwards, so line breaks are refused. With a signed char the
// high bytes would be negative and fail the test.
bool is_visible_or_high(std::string_view text)
{
    for (unsigned char c : text)
        if (!(c == '\t' || (c >= 0x20 && c != 0x7f)))
            return false;
    return true;
}

Response upstream_answer_response(api::MediaResponse const& answer, HeadOnly head)
{
    // Redirects and codes outside 100 to 599 are not passed on but become 502.
    bool const passed = (answer.status >= 100 && answer.status <= 299) || (answer.status >= 400 && answer.status <= 599);
    if (!passed)
        return no_store_response(502);
    auto response = body_response(answer.content_type, answer.body, answer.status, head, CacheControl::NoStore);
    if (answer.content_range && is_visible_or_high(*answer.content_range))
        response.headers.add("content-range", *answer.content_range);
    if (answer.accept_ranges && is_visible_or_high(*answer.accept_ranges))
        response.headers.add("accept-ranges", *answer.accept_ranges);
    return response;
}

Response upstream_error_response(MediaProxy const& proxy, UpstreamError const& error, std::string_view url)
{
    // This case and the invalid request below return before the log line, so they leave no entry.
    if (std::holds_alternative<NotReady>(error))
        return no_store_response(503);
    auto const* api = std::get_if<api::ApiError>(&error);
    if (api && api->kind() == api::ApiError::Kind::InvalidRequest)
        return no_store_response(400);
    // The host only: a media URL's query carries its signature.
    proxy.log_line(fmt::format("[media] fetch failed for {}: {}", url_host(url), upstream_error_text(error)));
    return no_store_response(api && api->kind() == api::ApiError::Kind::Timeout ? 504 : 502);
}

Task<Response> fetch_media_window(MediaContext const& context, BufferedRequest const& request)
{
    // Without a range the window starts at 0, and the clamp gives "bytes=0-" an end.
    auto range = clamp_range_header(request.range.value_or("bytes=0-"));
    auto fetching = fetch_upstream_range(context, request.url, std::move(range));
    auto answer = co_await std::move(fetching);
    if (!answer)
        co_return upstream_error_response(*context.proxy, answer.error(), request.url);
    co_return upstream_answer_response(*answer, request.head);
}

// Empty text means the number is absent and leaves invalid alone; text that does not parse sets
// it. Both return nullopt, so callers need the flag to tell them apart.
std::optional<uint64_t> parse_number(std::string_view text, bool& invalid)
{
    if (text.empty())
        return std::nullopt;
    auto value = parse_u64(text);
    if (!value)
        invalid = true;
    return value;
}

}

// Caps a single range at largest_piece. If that were 1000, "bytes=500-" would become
// "bytes=500-1499" and "bytes=-5000" would become "bytes=-1000". A value that does not parse as
// one range is returned unchanged.
std::string clamp_range_header(std::string_view value)
{
    constexpr uint64_t most = largest_piece;
    if (value.size() <= 5 || !value.starts_with("bytes="))
        return std::string(value);
    auto rest = value.substr(6);
    auto dash = rest.find('-');
    if (dash == std::string_view::npos)
        return std::string(value);
    bool invalid = false;
    auto start = parse_number(rest.substr(0, dash), invalid);
    auto end = parse_number(rest.substr(dash + 1), invalid);
    if (invalid)
        return std::string(value);
    if (start) {
        // The end of a range is inclusive, hence most - 1. Near UINT64_MAX the sum would wrap to a
        // small number, so it stops at the maximum.
        uint64_t const last = *start > UINT64_MAX - (most - 1) ? UINT64_MAX : *start + (most - 1);
        return fmt::format("bytes={}-{}", *start, end ? std::min(*end, last) : last);
    }
    // Without a start the number is a length counted from the end of the body, so it is capped at
    // most itself.
    if (end && *end > most)
        return fmt::format("bytes=-{}", most);
    return std::string(value);
}

Task<std::optional<MediaBody>> lookup_cached_media(MediaContext const& context, std::string key)
{
    if (auto hit = context.proxy->memory_lookup(key))
        co_return hit;
    if (!context.proxy->disk_cache_enabled())
        co_return std::nullopt;
    // Taken before the disk read, so memory_insert gets the generation the read began under.
    uint64_t const generation = context.proxy->generation();
    auto slot = context.proxy->disk_slot();
    auto read = [slot, key]() -> std::optional<MediaBody> {
        std::lock_guard lock(slot->mutex);
        return slot->cache ? slot->cache->read(key) : std::nullopt;
    };
    auto job = context.runtime.spawn_blocking(std::move(read));
    auto found = co_await std::move(job);
    // A failed job counts as a miss, so the caller goes on to fetch.
    if (!found || !*found)
        co_return std::nullopt;
    context.proxy->memory_insert(key, **found, generation);
    co_return std::move(**found);
}

// Only queues the write, so the response does not wait for the disk.
void admit_to_disk_cache(MediaContext const& context, std::string key, MediaBody entry, uint64_t generation)
{
    if (!DiskCache::admits(entry) || !context.proxy->disk_cache_enabled())
        return;
    // The job needs its own copy, since context is a reference that may be gone when it runs.
    auto proxy = context.proxy;
    context.runtime.blocking_pool().submit([proxy, key = std::move(key), entry = std::move(entry), generation] {
        auto slot = proxy->disk_slot();
        std::lock_guard lock(slot->mutex);
        // Checked under the lock the reset clears under.
        if (!slot->cache || proxy->generation() != generation)
            return;
        if (auto failed = slot->cache->write(key, entry))
            proxy->log_line("[media] disk cache write failed: " + failed.message());
    });
}

Task<Response> fetch_buffered_media(MediaContext const& context, BufferedRequest request)
{
    auto& proxy = *context.proxy;
    uint64_t const generation = proxy.generation();
    std::string const key = proxy.key_of(request.url);
    auto const cache = is_long_lived(proxy.settings(), request.url) ? CacheControl::LongLived : CacheControl::NoStore;
    auto range = request.range ? std::optional<std::string_view>(*request.range) : std::nullopt;

    auto first_lookup = lookup_cached_media(context, key);
    if (auto hit = co_await std::move(first_lookup))
        co_return bytes_range_response(*hit, range, request.head, cache);
    // Tested before joining the flight, so requests for a windowed key don't wait for one another.
    if (proxy.is_windowed(key, context.runtime.clock().now())) {
        auto window = fetch_media_window(context, request);
        co_return co_await std::move(window);
    }

    auto waiting = proxy.coalesce_media_flight(key);
    // Stays in scope until the return, so the flight is held through the fetch and the memory
    // insert.
    auto hold = co_await std::move(waiting);
    if (!hold)
        co_return no_store_response(503);
    // Whoever held the flight before may have fetched it meanwhile.
    auto second_lookup = lookup_cached_media(context, key);
    if (auto hit = co_await std::move(second_lookup))
        co_return bytes_range_response(*hit, range, request.head, cache);
    // The holder before may also have found the body too large.
    if (proxy.is_windowed(key, context.runtime.clock().now())) {
        auto window = fetch_media_window(context, request);
        co_return co_await std::move(window);
    }

    auto fetching = fetch_whole_media(context, request.url);
    auto whole = co_await std::move(fetching);
    // Only a 200 is cached; other statuses are recorded and passed on.
    if (whole && whole->status == 200) {
        // The bytes sit behind a shared pointer, so memory, the disk job and the response use one
        // copy.
        MediaBody body { std::move(whole->content_type), std::make_shared<std::string const>(std::move(whole->body)) };
        proxy.memory_insert(key, body, generation);
        admit_to_disk_cache(context, key, body, generation);
        proxy.forget_failure(key, generation);
        co_return bytes_range_response(body, range, request.head, cache);
    }
    if (whole) {
        proxy.record_failure(key, failure_from_status(whole->status, request.url, unix_now(context)), generation);
        co_return upstream_answer_response(*whole, request.head);
    }
    // Not recorded as a failure, because the key can still be served in windows.
    if (std::holds_alternative<TooLarge>(whole.error())) {
        proxy.log_line(fmt::format("[media] {} falls back to windowed: {}", url_host(request.url), upstream_error_text(whole.error())));
        proxy.mark_windowed(key, context.runtime.clock().now(), generation);
        auto window = fetch_media_window(context, request);
        co_return co_await std::move(window);
    }
    proxy.record_failure(key, failure_from_error(whole.error(), request.url, unix_now(context)), generation);
    co_return upstream_error_response(proxy, whole.error(), request.url);
}

}
