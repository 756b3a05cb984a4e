#pragma once

// Serving an opened answer as a stream: the answer is checked against the
// requested start, a StreamAdapter is registered as its source, and a pump
// task moves the body into the adapter's bounded channel. The pump waits at
// most 60 s for room (then abandons the stream) and at most
// `pump_stall_limit` for the body's next chunk, so neither a reader that
// stopped reading nor a host that stopped sending holds a thread and an
// upstream permit for ever. Whole bodies of up to 16 MiB from byte 0 are
// captured for the memory cache on the way.

#include "src/media_proxy/media_context.h"
#include "src/media_proxy/stream_plan.h"

#include <chrono>
#include <variant>

namespace tovix::media {

inline constexpr Duration pump_idle_limit = std::chrono::seconds(60);
inline constexpr Duration pump_stall_limit = std::chrono::seconds(30);
inline constexpr std::size_t stored_piece_size = 262144;
// Upstream pieces waiting together are joined into one chunk until it
// reaches this size (plus at most one TLS piece of 16 KiB). A reader slower
// than its host lets the channel fill: 63 such chunks (4 to 5 MiB) is what a
// stream then holds, where 63 stored pieces would be 16 MiB.
inline constexpr std::size_t joined_piece_size = 65536;
inline constexpr uint64_t capture_limit = 16777216;

// The next chunk, the end of the body, a failure text, or no piece within
// the wait that was asked for.
struct ChunkOutcome {
    enum class Kind : uint8_t { Chunk, End, Failed, Stalled };
    Kind kind { Kind::End };
    std::string bytes;
};
// Waits at most `stall` for a piece of an HTTP body (0: no limit); the body
// stays readable after a stall.
Task<ChunkOutcome> read_stream_chunk(RuntimeHandle const&, AnswerBody&, Duration stall);

// `key` names the capture in the memory cache (a "local:" label never is).
Response stream_media_body(MediaContext const&, UpstreamAnswer, ByteRange const&, std::string key);

}
