#pragma once

// A request body fed from a BodySource by a pump on a blocking thread. The
// pump reads 64 KiB chunks into a channel of two, so whatever the body's size
// at most four chunk buffers are alive: two queued, one held back, one being
// read. The HTTP client polls the body and is woken when it can move again.

#include "tovix-api/src/stream/body_source.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tovix::api {

inline constexpr size_t stream_chunk_bytes = 65536;

// The bytes read into one 64 KiB buffer, trimmed; never copied afterwards.
using StreamChunk = std::shared_ptr<std::vector<uint8_t> const>;

namespace detail {
struct BodyChannel;
}

class StreamBody {
public:
    enum class Status : uint8_t {
        Data,
        End,
        // Nothing yet; the waker is called when that changes.
        Pending,
        // The pump stopped short or the body was cancelled: abort the request.
        Cancelled,
    };
    struct Frame {
        Status status { Status::Pending };
        StreamChunk chunk;
    };

    StreamBody(StreamBody&&) noexcept = default;
    StreamBody& operator=(StreamBody&&) noexcept = default;
    ~StreamBody();

    // Never blocks; called by the HTTP client's poller only.
    Frame next_frame();
    bool at_end() const { return m_remaining == 0; }
    uint64_t length_hint() const { return m_remaining; }

    // Called from the pump's thread when a chunk arrives or the pump stops.
    void set_waker(std::function<void()>);

private:
    friend std::pair<StreamBody, class BodyControl> make_stream_body(std::shared_ptr<BodySource const>,
        std::shared_ptr<std::atomic<uint64_t>>, std::function<void(std::function<void()>)> const&);
    StreamBody(std::shared_ptr<detail::BodyChannel>, std::shared_ptr<std::atomic<uint64_t>>, uint64_t remaining);

    std::shared_ptr<detail::BodyChannel> m_channel;
    std::shared_ptr<std::atomic<uint64_t>> m_progress;
    uint64_t m_remaining;
};

// Held by whoever started the transfer; dropping it cancels the pump and the body.
class BodyControl {
public:
    BodyControl(BodyControl&&) noexcept = default;
    BodyControl& operator=(BodyControl&&) noexcept = default;
    ~BodyControl();

private:
    friend std::pair<StreamBody, BodyControl> make_stream_body(std::shared_ptr<BodySource const>,
        std::shared_ptr<std::atomic<uint64_t>>, std::function<void(std::function<void()>)> const&);
    friend std::optional<IoError> take_pump_error(BodyControl);
    explicit BodyControl(std::shared_ptr<detail::BodyChannel> channel)
        : m_channel(std::move(channel))
    {
    }

    std::shared_ptr<detail::BodyChannel> m_channel;
};

// Starts the pump through `spawn_blocking` (a job for the blocking pool; by
// default its own thread). `progress` counts the bytes the HTTP client took.
std::pair<StreamBody, BodyControl> make_stream_body(std::shared_ptr<BodySource const>,
    std::shared_ptr<std::atomic<uint64_t>> progress,
    std::function<void(std::function<void()>)> const& spawn_blocking = {});

// The pump's error if it reported one; never waits. Drops the control.
std::optional<IoError> take_pump_error(BodyControl);

}
