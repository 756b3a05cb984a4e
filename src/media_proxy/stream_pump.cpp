#include "src/media_proxy/stream_pump.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames, once
// inlined, for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "runtime/select.h"
#include "runtime/time.h"
#include "src/media_proxy/stream_adapter.h"
#include "src/media_proxy/upstream_error.h"
#include "tovix-api/src/media/media_client.h"

#include <unistd.h>

namespace tovix::media {

namespace {

constexpr std::string_view s_stalled = "timed out: the response stopped moving";

// What a piece of the body, its end or its failure becomes. Pieces already
// waiting join the piece, up to `joined_piece_size`: each chunk costs the
// pump and its reader a wake-up, and TLS hands pieces out 16 KiB at a time.
// An end or a failure found here stays for the next call.
ChunkOutcome http_chunk_outcome(api::MediaLiveResponse& live, std::expected<std::optional<std::string>, api::TransportFailure> piece)
{
    if (!piece)
        return ChunkOutcome { ChunkOutcome::Kind::Failed, redact_url_from_error(api::api_error_from_transport(piece.error()).display()) };
    if (!*piece)
        return ChunkOutcome { ChunkOutcome::Kind::End, {} };
    live.mark.liveness->update(live.mark);
    std::string first = std::move(**piece);
    std::vector<std::string> more;
    std::size_t size = first.size();
    while (size < joined_piece_size) {
        auto waiting = live.body->try_next_chunk();
        if (!waiting || !*waiting || !**waiting)
            break;
        size += (**waiting)->size();
        more.push_back(std::move(***waiting));
    }
    if (more.empty())
        return ChunkOutcome { ChunkOutcome::Kind::Chunk, std::move(first) };
    // Joined once at the final size: growing the string would copy it over.
    std::string bytes;
    bytes.reserve(size);
    bytes += first;
    for (auto const& next : more)
        bytes += next;
    return ChunkOutcome { ChunkOutcome::Kind::Chunk, std::move(bytes) };
}

Task<ChunkOutcome> next_http_chunk(api::MediaLiveResponse& live)
{
    auto reading = live.body->next_chunk();
    auto piece = co_await std::move(reading);
    co_return http_chunk_outcome(live, std::move(piece));
}

// A chunk of an HTTP body that has one waiting, without waiting or racing
// the stop signal: a stopped adapter refuses the send that follows.
std::optional<ChunkOutcome> waiting_http_chunk(AnswerBody& body)
{
    auto* live = std::get_if<api::MediaLiveResponse>(&body);
    if (!live)
        return std::nullopt;
    auto piece = live->body->try_next_chunk();
    if (!piece)
        return std::nullopt;
    return http_chunk_outcome(*live, std::move(*piece));
}

struct PumpJob {
    MediaContext context;
    AnswerBody body;
    std::optional<Permit> permit;
    ChannelSender<StreamItem> sender;
    OneshotReceiver<bool> stop;
    uint64_t id;
    std::string key;
    std::optional<std::string> content_type;
    bool capture;
    uint64_t total;
    uint64_t generation;
};

Task<void> wait_for_chunk(RuntimeHandle rt, AnswerBody& body, std::optional<ChunkOutcome>& out)
{
    auto reading = read_stream_chunk(rt, body, pump_stall_limit);
    out = co_await std::move(reading);
}

Task<void> wait_for_stop(OneshotReceiver<bool>& stop, bool& stopped)
{
    auto waiting = stop.recv();
    auto signal = co_await std::move(waiting);
    // Sent or dropped: either way the adapter is gone.
    if (signal || signal.error().code() == Error::Code::Closed)
        stopped = true;
}

// Ends with the job dropped: the body, the sender, the place kept for the
// terminal item and the permit go with it.
Task<void> pump_media_stream(std::shared_ptr<PumpJob> job)
{
    auto const rt = job->context.runtime;
    std::string captured;
    bool failed = false;
    if (!job->sender.is_closed()) {
        for (;;) {
            // Only a wait races the stop signal and the stall limit.
            std::optional<ChunkOutcome> chunk = waiting_http_chunk(job->body);
            if (!chunk) {
                bool stopped = false;
                std::vector<Task<void>> branches;
                auto reading = wait_for_chunk(rt, job->body, chunk);
                auto stopping = wait_for_stop(job->stop, stopped);
                branches.push_back(std::move(reading));
                branches.push_back(std::move(stopping));
                auto racing = first_of(std::move(branches));
                auto raced = co_await std::move(racing);
                // The stop is looked at first: the adapter is gone, and the
                // read it cut short resumes with a failure of its own that
                // says nothing of the body.
                if (!raced || stopped || !chunk)
                    break;
            }
            if (chunk->kind == ChunkOutcome::Kind::Stalled) {
                failed = true;
                (void)job->sender.send_end(StreamFailed { std::string(s_stalled) });
                break;
            }
            if (chunk->kind == ChunkOutcome::Kind::Failed) {
                failed = true;
                (void)job->sender.send_end(StreamFailed { std::move(chunk->bytes) });
                break;
            }
            if (chunk->kind == ChunkOutcome::Kind::End)
                break;
            if (job->capture) {
                if (captured.size() + chunk->bytes.size() > job->total) {
                    job->capture = false;
                    std::string().swap(captured);
                } else {
                    captured += chunk->bytes;
                }
            }
            auto sending = job->sender.send(std::move(chunk->bytes), Deadline::after(rt.clock(), pump_idle_limit));
            auto sent = co_await std::move(sending);
            if (sent)
                continue;
            if (sent.error().code() == Error::Code::TimedOut) {
                job->body = MemoryBody {};
                (void)job->sender.send_end(StreamAbandoned {});
                close_media_stream(job->id);
            }
            break;
        }
    }
    // Every byte of the body, whether or not its end was read: a reader that
    // has them all may close the stream first.
    if (job->capture && !failed && captured.size() == job->total)
        job->context.proxy->memory_insert(job->key, MediaBody { job->content_type, std::make_shared<std::string const>(std::move(captured)) }, job->generation);
    job->context.proxy->remove_stream_task(job->id);
}

}

Task<ChunkOutcome> read_stream_chunk(RuntimeHandle const& rt, AnswerBody& body, Duration stall)
{
    if (auto* live = std::get_if<api::MediaLiveResponse>(&body)) {
        if (stall == Duration::zero()) {
            auto reading = next_http_chunk(*live);
            co_return co_await std::move(reading);
        }
        auto reading = timeout(rt.clock(), stall, next_http_chunk(*live));
        auto chunk = co_await std::move(reading);
        if (!chunk)
            co_return ChunkOutcome { ChunkOutcome::Kind::Stalled, {} };
        co_return std::move(*chunk);
    }
    if (auto* memory = std::get_if<MemoryBody>(&body)) {
        // Pieces are cut from a shared body; its offset lives in `offset`.
        if (!memory->bytes || memory->offset >= memory->bytes->size())
            co_return ChunkOutcome { ChunkOutcome::Kind::End, {} };
        auto piece = memory->bytes->substr(memory->offset, stored_piece_size);
        memory->offset += piece.size();
        co_return ChunkOutcome { ChunkOutcome::Kind::Chunk, std::move(piece) };
    }
    auto file = std::get<FileBody>(body).shared();
    if (!file)
        co_return ChunkOutcome { ChunkOutcome::Kind::End, {} };
    auto reading = rt.spawn_blocking([file]() -> std::pair<ssize_t, std::string> {
        std::string buffer(stored_piece_size, '\0');
        ssize_t n;
        do
            n = ::read(*file, buffer.data(), buffer.size());
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return { -errno, {} };
        buffer.resize(static_cast<std::size_t>(n));
        return { n, std::move(buffer) };
    });
    auto read = co_await std::move(reading);
    if (!read)
        co_return ChunkOutcome { ChunkOutcome::Kind::Failed, read.error().message() };
    if (read->first < 0)
        co_return ChunkOutcome { ChunkOutcome::Kind::Failed, std::error_code(static_cast<int>(-read->first), std::generic_category()).message() };
    if (read->first == 0)
        co_return ChunkOutcome { ChunkOutcome::Kind::End, {} };
    co_return ChunkOutcome { ChunkOutcome::Kind::Chunk, std::move(read->second) };
}

Response stream_media_body(MediaContext const& context, UpstreamAnswer answer, ByteRange const& range, std::string key)
{
    auto& pool = context.runtime.blocking_pool();
    uint64_t const start = requested_start(range);
    auto plan = check_stream_answer(answer.status, answer.exact_length, answer.content_range, start);
    if (std::holds_alternative<PlanUnsized>(plan))
        return failing_stream_response(pool);
    if (auto const* refusal = std::get_if<PlanRefusal>(&plan))
        return empty_stream_response(pool, refusal->status, refusal->start);
    auto const& stream = std::get<PlanStream>(plan);
    bool const capture = std::holds_alternative<api::MediaLiveResponse>(answer.body) && stream.total != 0 && stream.first_byte == 0
        && stream.skip_allowance == 0 && stream.total <= capture_limit;

    auto [sender, receiver] = make_channel<StreamItem>(stream_chunk_places);
    auto [stop_sender, stop_receiver] = make_oneshot<bool>();
    StreamPlacement placement { .total = stream.total, .first_byte = stream.first_byte, .skip_allowance = stream.skip_allowance };
    auto id = register_media_stream(pool, std::make_unique<StreamAdapter>(std::move(receiver), std::move(stop_sender), placement));

    auto job = std::make_shared<PumpJob>(PumpJob {
        .context = context,
        .body = std::move(answer.body),
        .permit = std::move(answer.permit),
        .sender = std::move(sender),
        .stop = std::move(stop_receiver),
        .id = id,
        .key = std::move(key),
        .content_type = answer.content_type,
        .capture = capture,
        .total = stream.total,
        .generation = context.proxy->generation(),
    });
    context.proxy->start_stream_task(id, [&] { return context.runtime.spawn(pump_media_stream(std::move(job))); });
    return stream_response({ .status = stream.status, .content_type = answer.content_type, .content_range = stream.content_range, .stream_id = id });
}

}
