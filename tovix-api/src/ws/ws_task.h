#pragma once

// The WebSocket task: one per client. It waits while nobody is signed in or
// the application is inactive, opens a connection, serves it (pings every
// 10 s, gives up after 35 s of silence, hands typed messages to subscribers,
// sends queued frames in their envelope) and retries failed attempts after
// 1, 2, 4, 8, 16, 30, 30, ... seconds. Every wait runs on the runtime's clock.
//
// Beyond the plain loop: the handshake and each send are bounded in time
// (WsOpenSettings), a frame that cannot be sent is reported to subscribers
// with its ref, and a frame queued for one signed-in profile is never sent
// with another profile's token.

#include "tovix-api/src/ws/ws_connection.h"
#include "tovix-api/src/ws/ws_protocol.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "runtime/watch.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovix::api {

// What the task needs of the session holder.
class WsSessionPort {
public:
    virtual ~WsSessionPort() = default;
    // The access token, renewed first when it expires within 60 s; Auth
    // "not signed in" without a session.
    virtual Task<ApiResult<std::string>> token_for_opening() = 0;
    virtual bool has_session() const = 0;
    // The stored access token; never renews.
    virtual std::optional<std::string> current_access_token() const = 0;
    virtual std::optional<std::string> profile_id() const = 0;
    // The handshake address and the standard headers for this token.
    virtual ApiResult<WsOpenSettings> open_settings(std::string const& access_token) const = 0;
};

// A frame as queued, with the profile signed in when it was queued.
struct WsQueuedFrame {
    OutgoingFrame frame;
    std::optional<std::string> profile_id;
};

inline constexpr size_t ws_message_capacity = 256;
inline constexpr size_t ws_command_capacity = 64;
// The message type of the report of a frame that was not sent.
inline constexpr std::string_view ws_send_failed_type = "ws_send_failed";

// {"error":…,"ref":…,"type":"ws_send_failed"}
WsMessage ws_send_failed_message(std::string const& ref, std::string const& error);

struct WsTaskStart {
    Clock* clock { nullptr };
    std::shared_ptr<WsSessionPort> session;
    // Published on every change of the session slot (stored, cleared, replaced).
    WatchReceiver<uint64_t> session_changes;
    WatchReceiver<bool> activity;
    BroadcastSender<WsMessage> messages;
    WatchSender<bool> status;
    ChannelReceiver<WsQueuedFrame> commands;
    // Warnings of target "tovix_api::ws".
    std::function<void(std::string_view)> warn;
};

// Runs until a watch of the session holder closes.
Task<void> ws_task(WsTaskStart);

}
