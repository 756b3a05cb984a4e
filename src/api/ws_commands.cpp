#include "src/api/ws_commands.h"

#include "runtime/json_surrogates.h"
#include "runtime/time.h"
#include "tovix-api/src/json/string_record.h"
#include "src/state/app_error_from_api.h"
#include "tovix-api/src/client/api_client.h"
#include "tovix-api/src/ws/ws_client.h"

#include <array>

namespace tovix::session {

namespace {

constexpr std::array<std::string_view, 3> frame_fields { "type", "ref", "data" };
constexpr std::array<std::string_view, 1> frame_any_fields { "data" };
constexpr api::StringRecordShape frame_shape { "struct OutgoingFrame", frame_fields, "struct OutgoingFrame with 3 elements" };

// A fresh HTTP client for the installed client, made on the blocking pool.
Task<Result<void, AppError>> rebuild_http_client(api::ApiClient client, RuntimeHandle runtime)
{
    auto rebuild = [client]() mutable { return client.reset_http_client(); };
    auto rebuilt = co_await runtime.spawn_blocking(std::move(rebuild));
    if (!rebuilt)
        co_return fail(AppError::http(rebuilt.error().message()));
    if (!*rebuilt)
        co_return fail(app_error_from_api(rebuilt->error()));
    co_return Result<void, AppError> {};
}

// Ends when the link reads down, or at once when its publisher is gone.
Task<void> wait_until_down(WatchReceiver<bool> status)
{
    while (status.borrow_and_update()) {
        auto changed = co_await status.changed();
        if (!changed)
            co_return;
    }
}

Task<void> emit_from_pool(SessionAppState& app, RuntimeHandle const& runtime, nlohmann::ordered_json event)
{
    auto emit = [&app, event = std::move(event)]() mutable { app.emit(ws_event_name, std::move(event)); };
    (void)co_await runtime.spawn_blocking(std::move(emit));
}

}

Result<api::OutgoingFrame, std::string> read_outgoing_frame(std::string_view json)
{
    // The page writes the frame with JSON.stringify; half an emoji arrives as U+FFFD.
    auto repaired = replace_lone_surrogates(json);
    auto fields = TRY(api::read_record(repaired ? std::string_view(*repaired) : json, frame_shape, frame_any_fields));
    api::OutgoingFrame frame;
    frame.type = std::move(fields[0]);
    frame.ref = std::move(fields[1]);
    // The reader has checked the text; the parser keeps the last of a key
    // given twice inside the data.
    frame.data = nlohmann::json::parse(fields[2], nullptr, false);
    if (frame.data.is_discarded())
        return fail(std::string("invalid data value"));
    return frame;
}

nlohmann::ordered_json ws_open_event() { return { { "kind", "open" } }; }

nlohmann::ordered_json ws_message_event(nlohmann::json const& message)
{
    // nlohmann::json keeps object members in key order.
    auto text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return { { "kind", "message" }, { "data", std::move(text) } };
}

nlohmann::ordered_json ws_lagged_event(uint64_t skipped) { return { { "kind", "lagged" }, { "skipped", skipped } }; }

nlohmann::ordered_json ws_close_event() { return { { "kind", "close" }, { "code", 1000 }, { "reason", "disconnected" } }; }

Result<void, AppError> ws_connect(SessionAppState& app)
{
    auto client = TRY(installed_client(app));
    client.ws().start();
    return {};
}

Result<void, AppError> ws_send(SessionAppState& app, std::string_view payload)
{
    auto frame = read_outgoing_frame(payload);
    if (!frame)
        return fail(AppError::http("invalid outgoing ws frame: " + frame.error()));
    auto client = TRY(installed_client(app));
    auto& ws = client.ws();
    if (!ws.status().borrow())
        return fail(AppError::http("websocket not connected"));
    // The queue refuses only when it holds 64 frames: while the link reads
    // up its task is alive and draining it.
    if (auto queued = ws.send(std::move(*frame)); !queued)
        return fail(AppError::http("websocket send failed: no available capacity"));
    return {};
}

Result<bool, AppError> ws_status(SessionAppState& app)
{
    auto client = TRY(installed_client(app));
    return client.ws().status().borrow();
}

Task<Result<void, AppError>> ws_reconnect(SessionAppState& app, RuntimeHandle runtime)
{
    auto installed = installed_client(app);
    if (!installed)
        co_return fail(std::move(installed).error());
    auto client = std::move(*installed);
    // An application not in use keeps its link down.
    if (!app.is_active())
        co_return Result<void, AppError> {};
    auto status = client.ws().status();
    if (status.borrow()) {
        client.set_active(false);
        auto waiting = wait_until_down(status);
        auto bounded = timeout<void>(runtime.clock(), ws_down_wait, std::move(waiting));
        auto down = co_await std::move(bounded);
        if (!down) {
            client.set_active(app.is_active());
            co_return fail(AppError::http("WS did not go down in time"));
        }
    }
    auto rebuilding = rebuild_http_client(client, runtime);
    auto rebuilt = co_await std::move(rebuilding);
    client.set_active(app.is_active());
    co_return rebuilt;
}

Task<Result<void, AppError>> set_app_active(SessionAppState& app, RuntimeHandle runtime, bool active)
{
    app.set_active(active);
    auto installed = installed_client(app);
    if (!installed)
        co_return fail(std::move(installed).error());
    auto client = std::move(*installed);
    if (active && !client.is_active()) {
        // A parked link comes back on a fresh connection; if that cannot be
        // made the client stays parked until the next call.
        auto rebuilding = rebuild_http_client(client, runtime);
        auto rebuilt = co_await std::move(rebuilding);
        if (!rebuilt)
            co_return rebuilt;
    }
    client.set_active(active);
    co_return Result<void, AppError> {};
}

Task<void> ws_message_forwarder(SessionAppState& app, RuntimeHandle runtime, BroadcastReceiver<api::WsMessage> messages)
{
    for (;;) {
        auto received = co_await messages.recv();
        nlohmann::ordered_json event;
        if (received)
            event = ws_message_event(received->value);
        else if (received.error().kind == BroadcastError::Kind::Lagged)
            event = ws_lagged_event(received.error().missed);
        else
            co_return;
        auto emitting = emit_from_pool(app, runtime, std::move(event));
        co_await std::move(emitting);
    }
}

Task<void> ws_status_forwarder(SessionAppState& app, RuntimeHandle runtime, WatchReceiver<bool> status)
{
    // The value present now counts as seen: the first event is the next change.
    bool was_up = status.borrow_and_update();
    for (;;) {
        auto changed = co_await status.changed();
        if (!changed)
            co_return;
        auto up = status.borrow_and_update();
        // A watch wakes on every send, even of the same value, and the link
        // task reports one going down more than once (the connection ends,
        // then the application is found parked): the page hears of a link
        // going down once. Up twice is kept: the page takes every open as a
        // new connection to catch up on.
        if (!up && !was_up)
            continue;
        was_up = up;
        auto emitting = emit_from_pool(app, runtime, up ? ws_open_event() : ws_close_event());
        co_await std::move(emitting);
    }
}

}
