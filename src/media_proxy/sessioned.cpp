/*
 * Serves one positioned read from a session's ranges, where a range is a run of cached chunks plus
 * the reader that extends it. run_media_session picks a range that suits the offset or opens an
 * upstream there, pulls chunks until the wanted end is cached or the reader is closed, then copies
 * the bytes out. Chunks far enough behind the read position are trimmed as it moves on. Opened
 * answers also teach the session its total and content type, and a known total bounds later reads.
 */
#include "src/media_proxy/sessioned.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames, once
// inlined, for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "runtime/time.h"
#include "src/media/big_endian.h"
#include "src/media_proxy/stream_open.h"
#include "src/media_proxy/stream_pump.h"
#include "src/media_proxy/upstream.h"

#include <fmt/format.h>

#include <limits>

namespace tovix::media {

namespace {

// Stops at 0 instead of wrapping. For an offset smaller than session_trail a wrapped result would
// be a huge position, and trim_trail would drop every chunk.
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

std::unexpected<SessionFailure> failure(SessionFailure::Kind kind, uint16_t status, std::string message = {})
{
    return std::unexpected(SessionFailure { kind, status, std::move(message) });
}

// Removes the oldest chunks that lie wholly before `before`.
void trim_trail(SessionRange& range, uint64_t before)
{
    // Start and length change together, so their sum, the end of the cached bytes, stays put. A
    // chunk that straddles `before` is kept whole: with start 100, two chunks of 50 and `before`
    // 180, the first goes and start becomes 150, while the second ends at 200 and stays.
    while (!range.chunks.empty() && range.start + range.chunks.front().size() <= before) {
        range.start += range.chunks.front().size();
        range.length -= range.chunks.front().size();
        range.chunks.pop_front();
    }
}

// The cached bytes from `from` up to `to`.
std::string copy_range_bytes(SessionRange const& range, uint64_t from, uint64_t to)
{
    std::string out;
    uint64_t at = range.start;
    // `at` is the absolute position of each chunk's first byte. With start 100 and two chunks of
    // 50, copying 120 to 170 takes 30 bytes from index 20 of the first and 20 bytes from index 0
    // of the second.
    for (auto const& chunk : range.chunks) {
        uint64_t const chunk_end = at + chunk.size();
        if (at >= to)
            break;
        if (chunk_end > from) {
            uint64_t const begin = std::max(at, from);
            uint64_t const end = std::min(chunk_end, to);
            out.append(chunk, begin - at, end - begin);
        }
        at = chunk_end;
    }
    return out;
}

void take_chunk(SessionRange& range, std::string chunk, uint64_t offset)
{
    // Bytes the upstream sent ahead of the range's start are not cached, and they may span chunks:
    // with skip 100, a chunk of 64 vanishes whole and the next loses its first 36.
    if (range.skip > 0) {
        auto const dropped = std::min<uint64_t>(range.skip, chunk.size());
        chunk.erase(0, dropped);
        range.skip -= dropped;
    }
    if (chunk.empty())
        return;
    range.length += chunk.size();
    range.chunks.push_back(std::move(chunk));
    // Measured from the offset of the read in progress, not from the end of the cache, so the
    // bytes that read will copy are still there.
    trim_trail(range, saturating_sub(offset, session_trail));
}

// Opens a range at `offset` (step 3 of the read); the session's total and
// content type follow the answer.
Task<std::expected<SessionRange, SessionFailure>> open_session_range(MediaContext const& context, MediaSession& session, SessionSource const& source, uint64_t offset)
{
    auto& clock = context.runtime.clock();
    // This may change the range list, so the caller settles its index only after the opening has
    // returned.
    drop_idle_ranges(session, clock.now());
    auto opening = timeout(clock, session_head_deadline, open_upstream_media(context, source.url, source.video, offset));
    auto opened = co_await std::move(opening);
    if (!opened)
        co_return failure(SessionFailure::Kind::Timeout, 504, fmt::format("no headers within {}s", session_head_deadline / std::chrono::seconds(1)));
    // The outer result was the deadline, this one is the upstream's own. An error without a
    // message is passed on as a bare status; with one, 504 counts as a timeout and the rest as an
    // upstream failure.
    if (!*opened) {
        auto [status, message] = stream_error_status(opened->error());
        if (!message)
            co_return failure(SessionFailure::Kind::Status, status);
        co_return failure(status == 504 ? SessionFailure::Kind::Timeout : SessionFailure::Kind::Upstream, status, std::move(*message));
    }
    auto& answer = **opened;
    auto plan = check_stream_answer(answer.status, answer.exact_length, answer.content_range, offset);
    if (auto const* refusal = std::get_if<PlanRefusal>(&plan))
        co_return failure(SessionFailure::Kind::Status, refusal->status);
    if (std::holds_alternative<PlanUnsized>(plan))
        co_return failure(SessionFailure::Kind::Upstream, 502, "unsized answer to a seek");
    auto const& stream = std::get<PlanStream>(plan);
    // A total of 0 means unknown and must not overwrite one learned from an earlier answer.
    if (stream.total != 0)
        session.total = stream.total;
    if (answer.content_type)
        session.content_type = answer.content_type;
    SessionRange range;
    range.reader.emplace(std::move(answer.body));
    range.last_used = clock.now();
    range.start = offset;
    // The body may begin before the offset: for offset 1000, a full 200 answer gives skip 1000 and
    // a 206 from byte 900 gives 100. check_stream_answer refuses a first byte past the offset, so
    // this cannot wrap.
    range.skip = offset - stream.first_byte;
    range.permit = std::move(answer.permit);
    co_return range;
}

}

Task<SessionedRead> run_media_session(MediaContext const& context, SessionSlot& slot, SessionSource const& source, uint64_t offset, uint64_t length)
{
    auto& session = slot.session;
    auto& clock = context.runtime.clock();
    if (session.total && offset >= *session.total)
        co_return failure(SessionFailure::Kind::Status, 416);

    // Kept as an index because adding to the list can move the ranges.
    std::size_t chosen;
    if (auto found = choose_session_range(session.ranges, offset)) {
        chosen = *found;
        session.ranges[chosen].last_used = clock.now();
    } else {
        auto opening = open_session_range(context, session, source, offset);
        auto opened = co_await std::move(opening);
        if (!opened)
            co_return std::unexpected(std::move(opened.error()));
        // Only a successful opening reaches this point, so a failed one costs the oldest range
        // nothing here.
        if (session.ranges.size() >= session_range_count) {
            chosen = oldest_session_range(session.ranges);
            session.ranges[chosen] = std::move(*opened);
        } else {
            session.ranges.push_back(std::move(*opened));
            chosen = session.ranges.size() - 1;
        }
    }

    // Saturates so that a huge length cannot wrap to a target below the offset. With offset 900,
    // length 200 and total 1000 the target becomes 1000.
    uint64_t target = saturating_add(offset, length);
    if (session.total)
        target = std::min(target, *session.total);
    while (session.ranges[chosen].end() < target && session.ranges[chosen].is_open()) {
        auto& range = session.ranges[chosen];
        auto reading = read_stream_chunk(context.runtime, *range.reader, session_stall);
        auto chunk = co_await std::move(reading);
        // Each break leaves only the switch, and the loop condition decides what follows. After a
        // stall the same reader is tried again; after End the loop relies on close() having made
        // is_open() false.
        switch (chunk.kind) {
        case ChunkOutcome::Kind::Stalled:
            // Give the other ranges' upstream permits back while this one waits.
            for (std::size_t i = 0; i < session.ranges.size(); ++i)
                if (i != chosen)
                    session.ranges[i].close();
            context.proxy->sessions().sweep_idle_ranges(clock.now());
            break;
        case ChunkOutcome::Kind::End:
            // The body is done: its permit is not needed any more.
            range.close();
            break;
        case ChunkOutcome::Kind::Failed: {
            auto message = chunk.bytes.empty() ? std::string("abandoned") : std::move(chunk.bytes);
            // The range goes with its cached bytes, so no later read can choose the broken reader.
            // `range` dangles from here on.
            session.ranges.erase(session.ranges.begin() + static_cast<std::ptrdiff_t>(chosen));
            co_return failure(SessionFailure::Kind::Upstream, 502, std::move(message));
        }
        case ChunkOutcome::Kind::Chunk:
            take_chunk(range, std::move(chunk.bytes), offset);
            break;
        }
    }

    auto& range = session.ranges[chosen];
    // A range that holds the last byte has nothing left to read: its reader
    // and permit go now, not at the next sweep or when the reaper comes.
    if (range.is_open() && session.total && range.end() >= *session.total)
        range.close();
    std::string body;
    if (range.end() > offset)
        body = copy_range_bytes(range, offset, std::min(range.end(), target));
    // Trimming now reaches up to the target, so it has to follow the copy: for a read longer than
    // session_trail it would otherwise drop bytes still wanted.
    trim_trail(range, saturating_sub(target, session_trail));
    // No bytes for a non-empty request means the body ended at or before the offset. A request for
    // zero bytes gets an empty piece instead.
    if (body.empty() && length != 0)
        co_return failure(SessionFailure::Kind::Status, 416);
    co_return Piece { .total = session.total, .body = std::move(body), .content_type = session.content_type, .start = offset };
}

}
