/*
 * Keeps a WebSocket connection up while there is a session and activity, and reopens it after
 * failures with a growing delay. ws_task is the outer loop: it waits for both conditions, makes
 * one attempt through run_ws_connection and chooses the next step from the result, where success
 * means an end without a failure. Once open, a connection is run by serve, which races the ping
 * timer, session and activity changes, received messages and queued frames. A separate reader
 * coroutine feeds serve through a channel and shares the last-seen time with it, so both run on
 * the same executor.
 */
#include "tovix-api/src/ws/ws_task.h"

#include "tovix-api/src/json/strict_json.h"

#include "runtime/select.h"
#include "runtime/time.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

// GCC 12 mistakes Asio's recycling allocator for coroutine frames, once
// inlined, for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tovix::api {

namespace asio = boost::asio;

namespace {

using ReadItem = ApiResult<WsIncomingMessage>;

// Reads the socket into a channel of one: a read is never cancelled half
// way (that would break the stream), and the serving loop can race the
// channel against its other events without losing a frame.
Task<void> read_socket(std::shared_ptr<WsConnection> connection, ChannelSender<ReadItem> out, std::shared_ptr<TimePoint> last_seen, Clock& clock)
{
    for (;;) {
        auto item = co_await connection->read();
        // An error or a close is still passed on as the final item, so serve learns how the stream
        // ended.
        bool const last = !item || item->kind == WsIncomingMessage::Kind::Closed;
        if (item && item->kind != WsIncomingMessage::Kind::Closed)
            *last_seen = clock.now();
        // The send is awaited before the next read, so a busy serve holds back reading instead of
        // letting messages pile up.
        auto sent = co_await out.send(std::move(item));
        if (!sent || last)
            co_return;
    }
}

// Drops the result so that the timer has the same Task<void> type as the other waits and fits in
// one vector with them.
Task<void> wait_until(Clock& clock, TimePoint at)
{
    (void)co_await sleep_until(clock, at);
}

// Keeps what a wait got, unless the wait was only cancelled because another
// one finished first: then nothing was taken and `out` stays empty.
template<typename T>
void keep_unless_cancelled(Result<T> got, std::optional<Result<T>>& out)
{
    // Other errors are kept, and serve takes them as the end of that channel or watch.
    if (!got && got.error().code() == Error::Code::Cancelled)
        return;
    out.emplace(std::move(got));
}

// The result leaves through a reference because the raced tasks return void. An out still empty
// after the race tells serve that this wait took nothing.
Task<void> wait_change(WatchReceiver<std::optional<StoredSession>>& watch, std::optional<Result<void>>& out)
{
    auto got = co_await watch.changed();
    keep_unless_cancelled(std::move(got), out);
}

Task<void> wait_activity(WatchReceiver<bool>& watch, std::optional<Result<void>>& out)
{
    auto got = co_await watch.changed();
    keep_unless_cancelled(std::move(got), out);
}

Task<void> wait_read(ChannelReceiver<ReadItem>& reads, std::optional<Result<ReadItem>>& out)
{
    auto got = co_await reads.recv();
    keep_unless_cancelled(std::move(got), out);
}

Task<void> wait_command(ChannelReceiver<WsQueuedFrame>& commands, std::optional<Result<WsQueuedFrame>>& out)
{
    auto got = co_await commands.recv();
    keep_unless_cancelled(std::move(got), out);
}

// The failure goes out on the same stream as the service's messages, and its ref tells which frame
// it belongs to.
void report_unsent(WsTaskStart& start, std::string const& ref, std::string const& why)
{
    start.messages.send(ws_send_failed_message(ref, why));
}

// Runs an open connection to its end. Success means the connection is no longer wanted, and
// ws_task goes on without a delay; an error means it broke, and ws_task warns before trying again.
Task<ApiResult<>> serve(WsTaskStart& start, std::shared_ptr<WsConnection> connection)
{
    Clock& clock = *start.clock;
    auto executor = co_await asio::this_coro::executor;
    // Shared because the reader and the control handler may outlive this frame. It starts at the
    // current time, so a new connection gets the full silence allowance.
    auto last_seen = std::make_shared<TimePoint>(clock.now());
    connection->set_control_handler([last_seen, &clock](WsControlFrame) { *last_seen = clock.now(); });
    auto [read_tx, read_rx] = make_channel<ReadItem>(1);
    asio::co_spawn(executor, read_socket(connection, std::move(read_tx), last_seen, clock), asio::detached);
    // Every way out drops the socket without a closing handshake; the
    // reader then ends on its own.
    struct Abandon {
        std::shared_ptr<WsConnection> connection;
        ~Abandon() { connection->abandon(); }
    } abandon { connection };

    // Kept outside the loop, so rounds ended by other events do not push the ping back.
    TimePoint next_ping = clock.now() + ws_ping_period;
    for (;;) {
        std::optional<Result<void>> session_changed;
        std::optional<Result<void>> activity_changed;
        std::optional<Result<ReadItem>> incoming;
        std::optional<Result<WsQueuedFrame>> command;
        std::vector<Task<void>> events;
        // The timer has to stay first in the list, as index 0 is tested below to recognise a ping
        // tick.
        events.push_back(wait_until(clock, next_ping));
        events.push_back(wait_change(start.session_changes, session_changed));
        events.push_back(wait_activity(start.activity, activity_changed));
        events.push_back(wait_read(read_rx, incoming));
        events.push_back(wait_command(start.commands, command));
        auto first = co_await first_of(std::move(events));
        if (!first)
            co_return ApiResult<> {};

        // Several waits can finish together: each one that took something is
        // handled, so a message or frame taken from its channel is never lost.
        // What was received is handled before an end of session or activity.
        if (incoming) {
            // Three layers are told apart: whether this wait took something, whether the channel
            // delivered an item, and whether the read behind that item succeeded.
            if (!*incoming)
                co_return std::unexpected(ApiError::http("WS connection closed by server"));
            auto& item = **incoming;
            if (!item)
                co_return std::unexpected(item.error());
            if (item->kind == WsIncomingMessage::Kind::Closed)
                co_return std::unexpected(ApiError::http("WS connection closed by server"));
            // Binary messages go no further; they have only refreshed the last-seen time in the
            // reader.
            if (item->kind == WsIncomingMessage::Kind::Text) {
                // Tested here as well as in parse_ws_message so that this drop can be warned
                // about; other unusable text is dropped silently.
                if (json_nesting_exceeds(item->payload)) {
                    if (start.warn)
                        start.warn(ws_nesting_warning);
                } else if (auto message = parse_ws_message(item->payload)) {
                    start.messages.send(std::move(*message));
                }
            }
        }
        if (command) {
            if (!*command)
                co_return ApiResult<> {};
            auto queued = std::move(**command);
            // Read when the frame is sent, not when it was queued, so the envelope carries the
            // token that is current now.
            auto token = start.session->current_access_token();
            if (!token) {
                report_unsent(start, queued.frame.ref, "not signed in");
                co_return ApiResult<> {};
            }
            // Queued for someone else: never sent with this profile's token.
            if (queued.profile_id != start.session->profile_id()) {
                // Only this frame is refused; the connection stays open for the frames that
                // follow.
                report_unsent(start, queued.frame.ref, "the signed-in profile changed");
            } else if (auto sent = co_await connection->send_text(ws_envelope(queued.frame, *token)); !sent) {
                // The sender hears of the failure by ref and ws_task gets the same error for its
                // retry. The frame is not queued again.
                report_unsent(start, queued.frame.ref, sent.error().display());
                co_return std::unexpected(sent.error());
            }
        }
        // A change need not be an end: while a session remains, the connection goes on.
        if (session_changed && (!*session_changed || !start.session->has_session()))
            co_return ApiResult<> {};
        if (activity_changed && (!*activity_changed || !start.activity.borrow()))
            co_return ApiResult<> {};
        // The clock is checked too, because under steady traffic other events can finish first
        // even though the ping is due.
        if (*first == 0 || clock.now() >= next_ping) {
            TimePoint const now = clock.now();
            // Silence is noticed only at a tick. With nothing heard since 0 s and ticks on time,
            // those at 10, 20 and 30 s pass, and the one at 40 s ends the connection.
            if (auto silent = ws_silence_check(*last_seen, now))
                co_return std::unexpected(*silent);
            // A late tick is not made up: the next comes a period after it.
            next_ping = now + ws_ping_period;
            if (auto pinged = co_await connection->send_ping(); !pinged)
                co_return std::unexpected(pinged.error());
        }
    }
}

// Makes one attempt: token, settings, opening, then serving. An error from any step goes up
// unchanged, so ws_task can tell an Auth error from one worth retrying.
Task<ApiResult<>> run_ws_connection(WsTaskStart& start, bool& offer_deflate)
{
    auto token = co_await start.session->token_for_opening();
    if (!token)
        co_return std::unexpected(token.error());
    auto settings = start.session->open_settings(*token);
    if (!settings)
        co_return std::unexpected(settings.error());
    // The connection lives on this task's strand, with its reader.
    auto executor = co_await asio::this_coro::executor;
    // The flag belongs to ws_task and is passed by reference, so an offer withdrawn here stays
    // withdrawn for later attempts.
    auto opened = co_await WsConnection::open(executor, std::move(*settings), offer_deflate);
    if (!opened)
        co_return std::unexpected(opened.error());
    // Ownership becomes shared because the reader and serve both hold the connection.
    std::shared_ptr<WsConnection> connection = std::move(*opened);
    start.status.send(true);
    // The session may have ended while the opening was awaited. The connection is then dropped,
    // and ws_task sets the status back to false.
    if (!start.session->current_access_token()) {
        connection->abandon();
        co_return ApiResult<> {};
    }
    co_return co_await serve(start, std::move(connection));
}

}

// Built like a parsed service message, with the type both in the struct and in the JSON, so
// subscribers can handle it the same way.
WsMessage ws_send_failed_message(std::string const& ref, std::string const& error)
{
    nlohmann::json value { { "error", error }, { "ref", ref }, { "type", ws_send_failed_type } };
    return WsMessage { std::string(ws_send_failed_type), std::move(value) };
}

// Loops until a wait for a session or activity change fails, which is its only return. The delay
// and the deflate flag live out here so that they carry over from one attempt to the next.
Task<void> ws_task(WsTaskStart start)
{
    RetryDelay delay;
    bool offer_deflate = true;
    auto warn = [&](std::string_view text) {
        if (start.warn)
            start.warn(text);
    };
    for (;;) {
        while (!start.session->has_session()) {
            if (!co_await start.session_changes.changed())
                co_return;
        }
        // Without activity no connection is opened. When it comes back, the delay starts again
        // from 1 s, whatever failures came before.
        if (!start.activity.borrow_and_update()) {
            start.status.send(false);
            while (!start.activity.borrow()) {
                if (!co_await start.activity.changed())
                    co_return;
            }
            delay.reset();
        }
        auto ended = co_await run_ws_connection(start, offer_deflate);
        // Sent after every attempt, including those that never opened.
        start.status.send(false);
        if (ended) {
            delay.reset();
            continue;
        }
        // Trying again with the same sign-in would not help, so this waits for a session change
        // instead of a period of time.
        if (ended.error().kind() == ApiError::Kind::Auth) {
            warn(ws_auth_warning);
            if (!co_await start.session_changes.changed())
                co_return;
            delay.reset();
            continue;
        }
        warn(ws_retry_warning(ended.error(), delay.current()));
        // Without a session the delay is skipped, as the top of the loop waits for the next one
        // anyway.
        if (!start.session->has_session()) {
            delay.reset();
            continue;
        }
        (void)co_await sleep_for(*start.clock, delay.current());
        // Raised only after the wait, so the warning names the delay really used: 1 s the first
        // time, 2 s the next. A connection that opened and later broke counts as a failure here
        // too.
        delay.after_wait();
    }
}

}
