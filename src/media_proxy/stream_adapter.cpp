/*
 * Turns queued chunks into blocking reads and skips at absolute positions. m_position is where the
 * consumer stands and m_consumed counts the body bytes used up; a skip may move the position ahead
 * without touching the body, and advance_to_position later discards bytes until the two agree. A
 * terminal item is remembered, so calls that need more bytes keep failing the same way. Closing
 * drops the queue and signals the producer. The functions at the end register adapters that have
 * no producer, for answers that fail or hold nothing.
 */
#include "src/media_proxy/stream_adapter.h"

#include "src/media/big_endian.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tovix::media {

// m_position starts at 0 here, not at first_byte. For a body that begins at byte 900 the consumer
// has to skip 900 first, which skip() grants without reading; a read before that is InvalidInput.
StreamAdapter::StreamAdapter(ChannelReceiver<StreamItem> receiver, OneshotSender<bool> stop, StreamPlacement placement)
    : m_stop(std::move(stop))
    , m_receiver(std::move(receiver))
    , m_reported_length(placement.total)
    , m_placement(placement)
{
}

// Starts at first_byte, so a read needs no skip before it. With no receiver, next_queued_chunk
// reports the end of the body at once.
StreamAdapter::StreamAdapter(State state, StreamPlacement placement)
    : m_reported_length(placement.total)
    , m_placement(placement)
    , m_position(placement.first_byte)
    , m_state(state)
{
}

StreamAdapter::~StreamAdapter()
{
    close();
}

uint64_t StreamAdapter::body_offset() const
{
    return saturating_add(m_placement.first_byte, m_consumed);
}

StreamResult<void> StreamAdapter::check_stream_state() const
{
    switch (m_state) {
    case State::Closed:
        return stream_error(StreamError::Kind::BrokenPipe, "stream closed");
    case State::Failing:
        return stream_error(StreamError::Kind::Other, "stream failed");
    case State::Open:
        break;
    }
    return {};
}

StreamResult<std::optional<std::string>> StreamAdapter::answer_terminal() const
{
    // Call this only once m_terminal is set: on the empty alternative std::get would throw.
    if (std::holds_alternative<StreamAbandoned>(m_terminal))
        return stream_error(StreamError::Kind::TimedOut, "abandoned after idling");
    return stream_error(StreamError::Kind::Other, std::get<StreamFailed>(m_terminal).message);
}

StreamResult<std::optional<std::string>> StreamAdapter::next_queued_chunk()
{
    if (!std::holds_alternative<std::monostate>(m_terminal))
        return answer_terminal();
    if (m_finished || !m_receiver)
        return std::optional<std::string>();
    for (;;) {
        auto item = m_receiver->recv_blocking();
        // A channel that closes without a terminal item is the normal end. It is remembered so
        // that the receiver is not asked again.
        if (!item) {
            m_finished = true;
            return std::optional<std::string>();
        }
        if (auto* chunk = std::get_if<std::string>(&*item)) {
            // Passed over because callers take an empty view for the end of the body.
            if (chunk->empty())
                continue;
            return std::move(*chunk);
        }
        if (std::holds_alternative<StreamAbandoned>(*item))
            m_terminal = StreamAbandoned {};
        else
            m_terminal = std::get<StreamFailed>(std::move(*item));
        return answer_terminal();
    }
}

StreamResult<std::string_view> StreamAdapter::unread_bytes()
{
    // The view points into m_current and holds only until that chunk is replaced or the adapter is
    // closed.
    if (m_current_read < m_current.size())
        return std::string_view(m_current).substr(m_current_read);
    m_current.clear();
    m_current_read = 0;
    auto chunk = next_queued_chunk();
    if (!chunk)
        return std::unexpected(chunk.error());
    if (!*chunk)
        return std::string_view();
    m_current = std::move(**chunk);
    return std::string_view(m_current);
}

void StreamAdapter::consume(uint64_t n)
{
    // `n` must not exceed the unread bytes of the current chunk, or body_offset() would run ahead
    // of what was really received.
    m_current_read += n;
    m_consumed += n;
}

StreamResult<void> StreamAdapter::advance_to_position()
{
    while (body_offset() < m_position) {
        auto bytes = unread_bytes();
        if (!bytes)
            return std::unexpected(bytes.error());
        if (bytes->empty())
            return stream_error(StreamError::Kind::UnexpectedEof, "body ended before the requested byte");
        // Takes no more than the gap, leaving the surplus for the read. To reach 1000 from 0 with
        // chunks of 600, it drops the first chunk and 400 bytes of the second.
        consume(std::min<uint64_t>(bytes->size(), m_position - body_offset()));
    }
    return {};
}

StreamResult<std::size_t> StreamAdapter::read(std::span<uint8_t> buffer)
{
    if (auto state = check_stream_state(); !state)
        return std::unexpected(state.error());
    if (buffer.empty())
        return 0;
    if (m_position < m_placement.first_byte)
        return stream_error(StreamError::Kind::InvalidInput, "read before the stream's first byte");
    uint64_t const total = m_placement.total;
    if (total != 0 && m_position >= total)
        return 0;
    // Must come before unread_bytes(), which would otherwise hand out bytes from before the
    // position after a free skip.
    if (auto advanced = advance_to_position(); !advanced)
        return std::unexpected(advanced.error());
    uint64_t want = buffer.size();
    if (total != 0)
        want = std::min(want, total - m_position);
    auto bytes = unread_bytes();
    if (!bytes)
        return std::unexpected(bytes.error());
    // With an unknown total the body's end is the end of the stream. With a known one it is an
    // error: a 1000-byte resource that stops at 700 must not look complete.
    if (bytes->empty()) {
        if (total == 0 || m_position == total)
            return 0;
        return stream_error(StreamError::Kind::UnexpectedEof, "body ended early");
    }
    auto const taken = static_cast<std::size_t>(std::min<uint64_t>(want, bytes->size()));
    std::memcpy(buffer.data(), bytes->data(), taken);
    consume(taken);
    m_position += taken;
    return taken;
}

StreamResult<uint64_t> StreamAdapter::skip(uint64_t n)
{
    if (auto state = check_stream_state(); !state)
        return std::unexpected(state.error());
    // Up to this position a skip only moves m_position. For a full body answering a start of 1000,
    // skip(1200) gets 1000 free, then discards those bytes and takes 200 more from the body.
    uint64_t const free_until = saturating_add(m_placement.first_byte, m_placement.skip_allowance);
    uint64_t step = std::min(free_until > m_position ? free_until - m_position : 0, n);
    m_position += step;
    while (step < n) {
        if (auto advanced = advance_to_position(); !advanced)
            return std::unexpected(advanced.error());
        auto bytes = unread_bytes();
        if (!bytes)
            return std::unexpected(bytes.error());
        // The end of the body here gives a short count, unlike an end met while catching up, which
        // is an error.
        if (bytes->empty())
            break;
        auto const taken = std::min<uint64_t>(bytes->size(), n - step);
        consume(taken);
        m_position += taken;
        step += taken;
    }
    return step;
}

StreamResult<uint64_t> StreamAdapter::len()
{
    if (auto state = check_stream_state(); !state)
        return std::unexpected(state.error());
    // Only the first call can tell the header anything; an unknown total
    // stays unknown (0) rather than waiting for the pump.
    m_length_reported = true;
    return m_reported_length;
}

void StreamAdapter::close()
{
    if (m_state == State::Open || m_state == State::Failing)
        m_state = State::Closed;
    m_receiver.reset();
    // Swapping releases the chunk's memory, which clear() could keep. Views handed out earlier are
    // invalid after this.
    std::string().swap(m_current);
    m_current_read = 0;
    // Emptied after sending, so a second close, such as the destructor's after an explicit one,
    // signals nothing.
    if (m_stop) {
        (void)m_stop->send(true);
        m_stop.reset();
    }
}

Response failing_stream_response(BlockingPool& pool)
{
    auto id = register_media_stream(pool, std::make_unique<StreamAdapter>(StreamAdapter::State::Failing, StreamPlacement {}));
    return stream_response({ .status = 200, .content_type = std::nullopt, .content_range = std::nullopt, .stream_id = id });
}

Response empty_stream_response(BlockingPool& pool, uint16_t status, uint64_t start)
{
    // Total and first byte both equal the start, so the first read is already at the end and
    // returns 0. For start 0 the total counts as unknown, and the lack of a receiver ends it
    // instead.
    StreamPlacement placement { .total = start, .first_byte = start, .skip_allowance = 0 };
    auto id = register_media_stream(pool, std::make_unique<StreamAdapter>(StreamAdapter::State::Open, placement));
    return stream_response({ .status = status, .content_type = std::nullopt, .content_range = std::nullopt, .stream_id = id });
}

Response stream_status_response(BlockingPool& pool, uint16_t status, uint64_t start)
{
    return start != 0 ? empty_stream_response(pool, status, start) : no_store_response(status);
}

}
