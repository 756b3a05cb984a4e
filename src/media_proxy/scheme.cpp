/*
 * Answers requests for media: it checks who asks and with which method, then sends the path down
 * the road for stored files, remote videos or other remote media. spawn_media_request starts one
 * task per request; the task runs handle_media_request, which puts the sandbox policy on whatever
 * answer_media_request returns. Stored files are read on the blocking pool, videos go through a
 * shared session under its lock, and the rest goes to fetch_buffered_media. start_media_proxy
 * separately attaches the disk cache; a failure there is logged and leaves the proxy without one.
 */
#include "src/media_proxy/scheme.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames, once
// inlined, for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "src/media_proxy/buffered.h"
#include "src/media_proxy/media_uri.h"
#include "src/media_proxy/session.h"
#include "src/media_proxy/sessioned.h"
#include "src/state/app_state.h"
#include "webview/scheme_responder.h"

#include <fmt/format.h>

#include <iostream>

namespace tovix::media {

namespace {

// A Range value is kept only when it is plain visible ASCII (or tabs).
std::optional<std::string> range_text(webview::SchemeRequest const& request)
{
    auto found = request.headers.find("range");
    if (found == request.headers.end())
        return std::nullopt;
    // One unfit byte discards the whole value, and the request then goes on as if it had no Range.
    for (unsigned char c : found->second)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e)))
            return std::nullopt;
    return found->second;
}

Task<Response> stored_file_answer(MediaContext const& context, LocalMediaTarget target, std::optional<std::string> range, HeadOnly head)
{
    auto data_dir = context.data_dir();
    // A data folder that cannot be resolved and a target that yields no path both end in the 400
    // below.
    auto path = data_dir ? media_file_path(*data_dir, target.dir, target.key) : std::nullopt;
    if (!path)
        co_return no_store_response(400);
    StoredFileRequest stored { std::move(*path), std::move(target.content_type), std::move(range), head, target.kind };
    // The job owns its copy of the request, so nothing on the blocking pool refers to this
    // coroutine's frame.
    auto build = [stored = std::move(stored)] { return local_media_answer(stored); };
    auto job = context.runtime.spawn_blocking(std::move(build));
    auto answer = co_await std::move(job);
    // Failure comes in two layers: an empty answer means the job gave no result, while an
    // error_code inside it is the file's own I/O error.
    if (!answer)
        co_return no_store_response(500);
    if (auto* error = std::get_if<std::error_code>(&*answer))
        co_return no_store_response(*error == std::errc::no_such_file_or_directory ? 404 : 500);
    co_return std::get<Response>(std::move(*answer));
}

// A piece of a remote video through its media session: at most 2 MiB, the
// element asks again for what follows.
Task<Response> sessioned_video_answer(MediaContext const& context, std::string url, std::optional<std::string> range_text, HeadOnly head)
{
    auto const range = parse_range_header(range_text);
    // The key must be taken before the url is moved into source below.
    auto const key = context.proxy->key_of(url);
    auto& sessions = context.proxy->sessions();
    SessionSource const source { .url = std::move(url), .video = true };
    auto slot = sessions.get_or_create(key, context.runtime.clock().now());
    // Stands as the result if the session's lock is not obtained, so that case answers 503.
    SessionedRead read = std::unexpected(SessionFailure { SessionFailure::Kind::Status, 503, {} });
    std::optional<uint64_t> total;
    {
        auto locking = slot->lock.lock();
        auto guard = co_await std::move(locking);
        if (guard) {
            uint64_t offset = 0;
            // Without a Range, the read starts at byte 0 and asks for one full piece.
            uint64_t length = largest_piece;
            bool readable = true;
            if (auto const* from = std::get_if<RangeFrom>(&range)) {
                offset = from->start;
            } else if (auto const* bounded = std::get_if<RangeBounded>(&range)) {
                offset = bounded->start;
                // Capped before the + 1, so a range to the last u64 does not wrap.
                length = std::min(bounded->end - bounded->start, largest_piece - 1) + 1;
            } else if (auto const* suffix = std::get_if<RangeSuffix>(&range)) {
                // A suffix counts from the end, so its offset cannot be worked out until the total
                // is known. If the total is still unknown after the probe, the answer is 416
                // without one.
                if (!slot->session.total) {
                    // Only to learn the total; its bytes are not wanted.
                    auto probing = run_media_session(context, *slot, source, 0, 1);
                    (void)co_await std::move(probing);
                }
                if (auto known = slot->session.total) {
                    // With a total of 5000000, a suffix of 500 starts at 4999500. A suffix of
                    // 3000000 starts at 2000000, and the read below cuts it to 2097152 bytes from
                    // there, so the answer holds the suffix's beginning rather than the file's
                    // end.
                    length = std::min(*known, suffix->length);
                    offset = *known - length;
                } else {
                    readable = false;
                    read = std::unexpected(SessionFailure { SessionFailure::Kind::Status, 416, {} });
                }
            }
            if (readable) {
                auto reading = run_media_session(context, *slot, source, offset, std::min(length, largest_piece));
                read = co_await std::move(reading);
            }
            // Copied while the lock is held, because other reads of the same video share this
            // session.
            total = slot->session.total;
        }
    }
    // The guard went with the scope above, so the mutex is unlocked before this handle goes. Once
    // it is gone the session no longer counts as held on this read's account, which both eviction
    // and the reaper require.
    slot.reset();
    // Done after failed reads too, so each read restarts the countdown to the session's removal.
    sessions.arm_reaper(key, context.runtime);
    if (read)
        co_return partial_content_response(*read, head);
    auto const& failed = read.error();
    switch (failed.kind) {
    case SessionFailure::Kind::Status:
        if (failed.status == 416)
            co_return range_not_satisfiable_response(total);
        // A status outside 100 to 999 cannot stand in an HTTP answer and becomes 502.
        co_return no_store_response(failed.status >= 100 && failed.status <= 999 ? failed.status : 502);
    case SessionFailure::Kind::Upstream:
        context.proxy->log_line(fmt::format("[media] video read failed for {}: {}", url_host(source.url), failed.message));
        co_return no_store_response(502);
    case SessionFailure::Kind::Timeout:
        context.proxy->log_line(fmt::format("[media] video read timed out for {}: {}", url_host(source.url), failed.message));
        co_return no_store_response(504);
    }
    co_return no_store_response(502);
}

Task<Response> answer_media_request(MediaContext const& context, std::string const& label, webview::SchemeRequest const& request)
{
    // Only the program's own page may read the member's media.
    if (label != "main")
        co_return no_store_response(403);
    if (request.method != "GET" && request.method != "HEAD")
        co_return no_store_response(405);
    HeadOnly const head = request.method == "HEAD" ? HeadOnly::Yes : HeadOnly::No;
    auto range = range_text(request);
    // Local paths are tried first; a path that fits neither form gets 400.
    if (auto local = parse_local_media_path(request.path)) {
        auto stored = stored_file_answer(context, std::move(*local), std::move(range), head);
        co_return co_await std::move(stored);
    }
    auto remote = parse_remote_media_path(request.path);
    if (!remote)
        co_return no_store_response(400);
    if (remote->video) {
        auto sessioned = sessioned_video_answer(context, std::move(remote->url), std::move(range), head);
        co_return co_await std::move(sessioned);
    }
    auto buffered = fetch_buffered_media(context, BufferedRequest { std::move(remote->url), std::move(range), head });
    co_return co_await std::move(buffered);
}

}

// Takes its arguments by value so that they live in this coroutine's frame: the coroutines it
// awaits hold references to them across their suspensions.
Task<Response> handle_media_request(MediaContext context, std::string label, webview::SchemeRequest request)
{
    auto answering = answer_media_request(context, label, request);
    auto response = co_await std::move(answering);
    // The answer is media, never a document that could run script.
    webview::ResponseHeaders headers;
    // The headers are rebuilt without any policy the answer already had, so exactly one value,
    // "sandbox", remains. Other names keep all their values.
    for (auto const& [name, values] : response.headers) {
        if (name == "content-security-policy")
            continue;
        for (auto const& value : values)
            headers.add(name, value);
    }
    headers.add("content-security-policy", "sandbox");
    response.headers = std::move(headers);
    co_return response;
}

MediaContext program_media_context(RuntimeHandle runtime, std::shared_ptr<MediaProxy> proxy, std::shared_ptr<AppState> state, framework::AppPaths paths)
{
    return MediaContext {
        .runtime = std::move(runtime),
        .proxy = std::move(proxy),
        .client = [state]() -> std::optional<api::ApiClient> {
            auto client = state->client();
            if (!client)
                return std::nullopt;
            return std::move(*client);
        },
        .data_dir = [paths = std::move(paths)] { return paths.resolve(framework::AppDirectory::AppData); },
    };
}

framework::AsyncSchemeHandler spawn_media_request(MediaContext context)
{
    return [context = std::move(context)](framework::AppHandle const&, framework::SchemeContext scheme, webview::SchemeRequest request, webview::SchemeResponder responder) {
        // The handler can be called many times, so each task gets its own copy of the context. The
        // lambda is passed uncalled because a coroutine lambda's captures live in the closure, not
        // in the coroutine's frame, and the closure must outlive the run.
        context.runtime.spawn([context = context, label = std::move(scheme.webview_label), request = std::move(request),
                                  responder = std::move(responder)]() mutable -> Task<void> {
            // Every request is answered: a responder dropped unanswered
            // would leave the page's load waiting for good.
            std::optional<Response> response;
            try {
                auto handling = handle_media_request(context, label, std::move(request));
                response = co_await std::move(handling);
            } catch (std::exception const& error) {
                // The exception stops here and leaves response empty, which the line after the
                // handler turns into a 500.
                std::cerr << "[media] request failed: " << error.what() << std::endl;
            }
            std::move(responder).respond(response ? std::move(*response) : no_store_response(500));
        }).detach();
    };
}

void start_media_proxy(framework::AppHandle& app)
{
    auto cache = app.paths().resolve(framework::AppDirectory::AppCache);
    if (!cache) {
        std::cerr << "[media] no cache directory, photos stay in memory only: " << cache.error().message() << std::endl;
        return;
    }
    auto disk = DiskCache::open(*cache);
    if (!disk) {
        std::cerr << "[media] disk cache unavailable: " << disk.error().message() << std::endl;
        return;
    }
    app.state<MediaProxy>()->attach_disk_cache(std::move(*disk));
}

}
