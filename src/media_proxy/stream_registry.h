#pragma once

// The process-wide registry of media byte sources. A streamed answer is an
// ordinary response with an empty body whose header "x-vexa-stream" names a
// registered source; the socket writer reads the bytes through the registry
// and closes the source when its answer ends.
//
// The map's lock is held only for map operations; each source has a lock of
// its own, held for one operation. A close that finds its source busy (a
// read blocked on the pump) runs later on the blocking pool, so the caller
// never waits.

#include "runtime/blocking_pool.h"
#include "src/media_proxy/range_answers.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tovix::media {

struct StreamError {
    enum class Kind : uint8_t { NotFound, BrokenPipe, InvalidInput, UnexpectedEof, TimedOut, Other };
    Kind kind { Kind::Other };
    std::string message;
};
template<typename T>
using StreamResult = std::expected<T, StreamError>;

inline std::unexpected<StreamError> stream_error(StreamError::Kind kind, std::string message)
{
    return std::unexpected(StreamError { kind, std::move(message) });
}

// A registered source; every call runs under the source's own lock.
class MediaByteSource {
public:
    virtual ~MediaByteSource() = default;
    virtual StreamResult<uint64_t> len() = 0;
    virtual StreamResult<uint64_t> skip(uint64_t n) = 0;
    virtual StreamResult<std::size_t> read(std::span<uint8_t> buffer) = 0;
    virtual void close() = 0;
};

inline constexpr std::string_view stream_header = "x-vexa-stream";

// `pool` runs the close of a source that is busy when it is closed; it must
// outlive the stream.
uint64_t register_media_stream(BlockingPool& pool, std::unique_ptr<MediaByteSource> source);
StreamResult<uint64_t> media_stream_len(uint64_t id);
StreamResult<uint64_t> skip_media_stream(uint64_t id, uint64_t n);
StreamResult<std::size_t> read_media_stream(uint64_t id, std::span<uint8_t> buffer);
// Whether the id was registered; never waits for a busy source.
bool close_media_stream(uint64_t id);
std::size_t registered_media_streams();

struct StreamAnswer {
    uint16_t status { 200 };
    std::optional<std::string> content_type;
    std::optional<std::string> content_range;
    uint64_t stream_id { 0 };
};
Response stream_response(StreamAnswer const&);

// The stream id a response names, when its header is a plain u64.
std::optional<uint64_t> response_stream_id(Response const&);

}
