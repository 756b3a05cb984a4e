#pragma once

// The byte source of every stream answer: the consumer's side of a bounded
// channel fed by a pump task. It turns the pump's chunks back into reads and
// skips positioned over the whole resource. Reads run on the consumer's
// blocking thread and may wait for the pump; a read never returns bytes of
// more than one chunk.

#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "src/media_proxy/stream_registry.h"

#include <string_view>
#include <variant>

namespace tovix::media {

struct StreamFailed {
    std::string message;
};
struct StreamAbandoned { };
// A chunk, then at most one terminal item.
using StreamItem = std::variant<std::string, StreamFailed, StreamAbandoned>;

// 64 places: 63 for chunks and the one the channel keeps for the terminal item.
inline constexpr std::size_t stream_chunk_places = 63;

struct StreamPlacement {
    uint64_t total { 0 };
    uint64_t first_byte { 0 };
    uint64_t skip_allowance { 0 };
};

class StreamAdapter final : public MediaByteSource {
public:
    enum class State : uint8_t { Open, Closed, Failing };

    // Fed by a pump: `stop` fires when the adapter is closed or destroyed.
    StreamAdapter(ChannelReceiver<StreamItem> receiver, OneshotSender<bool> stop, StreamPlacement);
    // No producer: holds nothing, or fails every call.
    StreamAdapter(State, StreamPlacement);
    ~StreamAdapter() override;

    StreamResult<uint64_t> len() override;
    StreamResult<uint64_t> skip(uint64_t n) override;
    StreamResult<std::size_t> read(std::span<uint8_t> buffer) override;
    void close() override;

private:
    using Terminal = std::variant<std::monostate, StreamFailed, StreamAbandoned>;
    // A chunk, or nothing at the end of the body.
    StreamResult<std::optional<std::string>> next_queued_chunk();
    // The unread bytes of the chunk being read, the next chunk's once those
    // are used up; empty at the end of the body.
    StreamResult<std::string_view> unread_bytes();
    void consume(uint64_t n);
    StreamResult<void> advance_to_position();
    StreamResult<void> check_stream_state() const;
    StreamResult<std::optional<std::string>> answer_terminal() const;
    uint64_t body_offset() const;

    std::optional<OneshotSender<bool>> m_stop;
    // Read in place: a chunk is bigger than most reads, and copying out
    // what is left after each read would copy it again and again.
    std::string m_current;
    std::size_t m_current_read { 0 };
    Terminal m_terminal;
    std::optional<ChannelReceiver<StreamItem>> m_receiver;
    bool m_finished { false };
    uint64_t m_reported_length { 0 };
    StreamPlacement m_placement;
    uint64_t m_position { 0 };
    uint64_t m_consumed { 0 };
    bool m_length_reported { false };
    State m_state { State::Open };
};

// {200, 0} and end of file through the socket writer.
Response failing_stream_response(BlockingPool&);
// For statuses other than 200 and 206: a stream that holds nothing.
Response empty_stream_response(BlockingPool&, uint16_t status, uint64_t start);
// A request from a non-zero start gets the empty stream, one from 0 a plain answer.
Response stream_status_response(BlockingPool&, uint16_t status, uint64_t start);

}
