/*
 * Keeps the process's table of media byte sources and translates between a source's id and the
 * response header that carries it. Registering stores the source under a fresh id; length, skip
 * and read all go through one helper that copies the entry's pointer out of the map and then works
 * on the source with the map already unlocked. Closing erases the entry before it touches the
 * source, so a second close returns false and later calls get NotFound.
 */
#include "src/media_proxy/stream_registry.h"

#include "webview/scheme_responder.h"

#include <atomic>
#include <map>
#include <mutex>

namespace tovix::media {

namespace {

struct Entry {
    std::mutex mutex;
    std::unique_ptr<MediaByteSource> source;
    BlockingPool* pool;
};

struct Registry {
    std::mutex mutex;
    // Shared, so a call that found the entry before a close erased it still has a live source and
    // mutex to work with.
    std::map<uint64_t, std::shared_ptr<Entry>> entries;
    // Counting starts at 1, so the default stream_id of 0 in a StreamAnswer names no source.
    std::atomic<uint64_t> next_id { 1 };
};

Registry& registry()
{
    static Registry s_registry;
    return s_registry;
}

std::shared_ptr<Entry> find(uint64_t id)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(id);
    return it == r.entries.end() ? nullptr : it->second;
}

// A call may find its entry, lose the race for the lock to a close, and then run on a source that
// has already been closed. Sources must therefore answer calls made after close().
template<typename F>
auto with_source(uint64_t id, F operation) -> decltype(operation(std::declval<MediaByteSource&>()))
{
    auto entry = find(id);
    if (!entry)
        return stream_error(StreamError::Kind::NotFound, "unknown stream");
    std::lock_guard lock(entry->mutex);
    return operation(*entry->source);
}

}

uint64_t register_media_stream(BlockingPool& pool, std::unique_ptr<MediaByteSource> source)
{
    auto& r = registry();
    uint64_t id = r.next_id.fetch_add(1);
    auto entry = std::make_shared<Entry>();
    entry->source = std::move(source);
    entry->pool = &pool;
    std::lock_guard lock(r.mutex);
    r.entries[id] = std::move(entry);
    return id;
}

StreamResult<uint64_t> media_stream_len(uint64_t id)
{
    return with_source(id, [](MediaByteSource& s) { return s.len(); });
}

StreamResult<uint64_t> skip_media_stream(uint64_t id, uint64_t n)
{
    return with_source(id, [n](MediaByteSource& s) { return s.skip(n); });
}

StreamResult<std::size_t> read_media_stream(uint64_t id, std::span<uint8_t> buffer)
{
    return with_source(id, [buffer](MediaByteSource& s) { return s.read(buffer); });
}

bool close_media_stream(uint64_t id)
{
    std::shared_ptr<Entry> entry;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.entries.find(id);
        if (it == r.entries.end())
            return false;
        entry = std::move(it->second);
        r.entries.erase(it);
    }
    std::unique_lock lock(entry->mutex, std::try_to_lock);
    // lock is declared after entry, so it is released before the last reference to the entry, and
    // with it the mutex, can go.
    if (lock.owns_lock()) {
        entry->source->close();
        return true;
    }
    // A read is blocked on the pump; close once it returns.
    auto* pool = entry->pool;
    // The pool pointer was read first because the task takes over entry, which keeps the source
    // alive until the close has run.
    pool->submit([entry = std::move(entry)] {
        std::lock_guard later(entry->mutex);
        entry->source->close();
    });
    return true;
}

std::size_t registered_media_streams()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.entries.size();
}

Response stream_response(StreamAnswer const& answer)
{
    auto content_type = answer.content_type.value_or("application/octet-stream");
    if (!webview::is_plain_header_value(content_type) || (answer.content_range && !webview::is_plain_header_value(*answer.content_range)))
        return no_store_response(500);
    Response response;
    response.status = answer.status;
    response.headers.add("content-type", content_type);
    response.headers.add("accept-ranges", "bytes");
    response.headers.add("cache-control", "no-store");
    response.headers.add(stream_header, std::to_string(answer.stream_id));
    if (answer.content_range)
        response.headers.add("content-range", *answer.content_range);
    return response;
}

std::optional<uint64_t> response_stream_id(Response const& response)
{
    auto const* value = response.headers.first(stream_header);
    if (!value || !webview::is_plain_header_value(*value))
        return std::nullopt;
    return parse_u64(*value);
}

}
