#pragma once

// The page's side of the real-time channel: starting the client's WebSocket
// task, queueing frames for it, reading and bouncing the link, and the two
// forwarders that turn the client's traffic and link changes into the page
// event "api-ws://event".

#include "runtime/broadcast.h"
#include "runtime/clock.h"
#include "runtime/result.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/watch.h"
#include "src/api/session_services.h"
#include "src/state/app_error.h"
#include "tovix-api/src/ws/ws_protocol.h"

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tovix::session {

inline constexpr std::string_view ws_event_name = "api-ws://event";
// How long ws_reconnect waits for the link to go down.
inline constexpr std::chrono::milliseconds ws_down_wait { 3000 };

// One frame from the page: {"type","ref","data"} in any order (other members
// skipped, none twice) or [type, ref, data]; data is any JSON value.
Result<api::OutgoingFrame, std::string> read_outgoing_frame(std::string_view json);

// The event payloads, "kind" first.
nlohmann::ordered_json ws_open_event();
// `message` as compact JSON text, object members in key order.
nlohmann::ordered_json ws_message_event(nlohmann::json const& message);
nlohmann::ordered_json ws_lagged_event(uint64_t skipped);
nlohmann::ordered_json ws_close_event();

// Starts the installed client's WebSocket task (once per client); does not
// wait for the link.
Result<void, AppError> ws_connect(SessionAppState&);
// Queues one frame; never waits for room.
Result<void, AppError> ws_send(SessionAppState&, std::string_view payload);
// The link as the client last published it.
Result<bool, AppError> ws_status(SessionAppState&);
// Takes the link down (waiting up to 3 s), rebuilds the HTTP client and lets
// the task connect again.
Task<Result<void, AppError>> ws_reconnect(SessionAppState&, RuntimeHandle);
// Stores whether the application is in use, then keeps the installed
// client's link down (false) or lets it connect (true), rebuilding the HTTP
// client first when the link was parked. The flag stays stored on failure.
Task<Result<void, AppError>> set_app_active(SessionAppState&, RuntimeHandle, bool active);

// Run for each installed client, registered with its other tasks. The page
// event path may block, so events are emitted from the blocking pool, one
// after the other.
Task<void> ws_message_forwarder(SessionAppState&, RuntimeHandle, BroadcastReceiver<api::WsMessage>);
Task<void> ws_status_forwarder(SessionAppState&, RuntimeHandle, WatchReceiver<bool>);

}
