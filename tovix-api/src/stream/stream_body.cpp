#include "tovix-api/src/stream/stream_body.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tovix::api {

namespace detail {

struct BodyChannel {
    static constexpr size_t capacity = 2;

    std::mutex mutex;
    std::condition_variable room;
    std::deque<StreamChunk> chunks;
    bool cancelled { false };
    bool pump_done { false };
    bool body_gone { false };
    std::optional<IoError> error;
    std::function<void()> waker;
    // Calls of the waker in progress outside the lock. Replacing or dropping
    // the waker waits for them, so a waker that refers to its owner's locals
    // is never called once it has been taken away.
    int wakes_in_flight { 0 };
    std::condition_variable wake_done;

    void wake(std::unique_lock<std::mutex>& lock)
    {
        auto waker_copy = waker;
        if (!waker_copy) {
            lock.unlock();
            return;
        }
        ++wakes_in_flight;
        lock.unlock();
        waker_copy();
        lock.lock();
        if (--wakes_in_flight == 0)
            wake_done.notify_all();
        lock.unlock();
    }

    void replace_waker(std::unique_lock<std::mutex>& lock, std::function<void()> next)
    {
        wake_done.wait(lock, [&] { return wakes_in_flight == 0; });
        waker = std::move(next);
    }
};

}

namespace {

// Hands a chunk over, blocking the pump's thread until there is room. The
// cancel signal is tested before the room, so after a cancel nothing moves.
bool send_or_cancel(detail::BodyChannel& channel, StreamChunk chunk)
{
    std::unique_lock lock(channel.mutex);
    channel.room.wait(lock, [&] { return channel.cancelled || channel.body_gone || channel.chunks.size() < detail::BodyChannel::capacity; });
    if (channel.cancelled || channel.body_gone)
        return false;
    channel.chunks.push_back(std::move(chunk));
    channel.wake(lock);
    return true;
}

void finish_pump(detail::BodyChannel& channel, std::optional<IoError> error)
{
    std::unique_lock lock(channel.mutex);
    // The error is in place before the channel reads as closed, so whoever
    // sees the body fail finds it.
    if (error && !channel.cancelled)
        channel.error = std::move(error);
    channel.pump_done = true;
    channel.wake(lock);
}

void body_pump(std::shared_ptr<BodySource const> source, std::shared_ptr<detail::BodyChannel> channel, uint64_t remaining)
{
    auto opened = source->open();
    if (!opened)
        return finish_pump(*channel, opened.error());
    std::unique_ptr<BodyReader> reader = std::move(*opened);
    StreamChunk pending;
    for (;;) {
        auto buffer = std::make_shared<std::vector<uint8_t>>(stream_chunk_bytes);
        IoResult<size_t> n;
        do {
            n = reader->read(*buffer);
        } while (!n && n.error().category == IoError::Category::Interrupted);
        if (!n)
            return finish_pump(*channel, n.error());
        // resize() keeps the capacity: the chunk still owns its 64 KiB.
        buffer->resize(*n);
        if (*n > remaining)
            return finish_pump(*channel, IoError { IoError::Category::InvalidData, "the body source is longer than its size" });
        remaining -= *n;
        // The chunk that completes the length goes out only once the next
        // read has shown that nothing follows it.
        if (pending && !send_or_cancel(*channel, std::move(pending)))
            return finish_pump(*channel, std::nullopt);
        if (*n == 0) {
            if (remaining != 0)
                return finish_pump(*channel, IoError { IoError::Category::UnexpectedEof, "the body source ended early" });
            return finish_pump(*channel, std::nullopt);
        }
        pending = std::move(buffer);
    }
}

}

StreamBody::StreamBody(std::shared_ptr<detail::BodyChannel> channel, std::shared_ptr<std::atomic<uint64_t>> progress, uint64_t remaining)
    : m_channel(std::move(channel))
    , m_progress(std::move(progress))
    , m_remaining(remaining)
{
}

StreamBody::~StreamBody()
{
    if (!m_channel)
        return;
    std::unique_lock lock(m_channel->mutex);
    m_channel->body_gone = true;
    m_channel->chunks.clear();
    m_channel->replace_waker(lock, nullptr);
    m_channel->room.notify_all();
}

void StreamBody::set_waker(std::function<void()> waker)
{
    std::unique_lock lock(m_channel->mutex);
    m_channel->replace_waker(lock, std::move(waker));
}

StreamBody::Frame StreamBody::next_frame()
{
    if (m_remaining == 0)
        return { Status::End, nullptr };
    std::unique_lock lock(m_channel->mutex);
    if (m_channel->cancelled)
        return { Status::Cancelled, nullptr };
    if (m_channel->chunks.empty())
        return { m_channel->pump_done ? Status::Cancelled : Status::Pending, nullptr };
    StreamChunk chunk = std::move(m_channel->chunks.front());
    m_channel->chunks.pop_front();
    m_channel->room.notify_all();
    lock.unlock();
    m_remaining -= chunk->size();
    m_progress->fetch_add(chunk->size(), std::memory_order_release);
    return { Status::Data, std::move(chunk) };
}

BodyControl::~BodyControl()
{
    if (!m_channel)
        return;
    std::unique_lock lock(m_channel->mutex);
    m_channel->cancelled = true;
    m_channel->room.notify_all();
    m_channel->wake(lock);
}

std::pair<StreamBody, BodyControl> make_stream_body(std::shared_ptr<BodySource const> source,
    std::shared_ptr<std::atomic<uint64_t>> progress, std::function<void(std::function<void()>)> const& spawn_blocking)
{
    auto channel = std::make_shared<detail::BodyChannel>();
    uint64_t const length = source->len();
    auto job = [source = std::move(source), channel, length] { body_pump(source, channel, length); };
    if (spawn_blocking)
        spawn_blocking(std::move(job));
    else
        std::thread(std::move(job)).detach();
    return { StreamBody(channel, std::move(progress), length), BodyControl(channel) };
}

std::optional<IoError> take_pump_error(BodyControl control)
{
    std::optional<IoError> error;
    {
        std::lock_guard lock(control.m_channel->mutex);
        error = std::move(control.m_channel->error);
        control.m_channel->error.reset();
    }
    return error;
}

}
