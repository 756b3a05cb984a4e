#pragma once

// The real-time channel of one ApiClient: its message broadcast, status
// watch and command queue, and the one WebSocket task, started on the first
// start() of any copy of the client.

#include "tovix-api/src/client/api_core.h"
#include "tovix-api/src/auth/auth_state.h"
#include "tovix-api/src/ws/ws_task.h"
#include "runtime/task_handle.h"

#include <functional>
#include <memory>
#include <mutex>

namespace tovix::api {

class WsClient {
public:
    WsClient(std::shared_ptr<ApiCore>, std::shared_ptr<AuthState>);
    ~WsClient();
    WsClient(WsClient const&) = delete;
    WsClient& operator=(WsClient const&) = delete;

    // Starts the task on the client's runtime; later calls do nothing.
    void start();
    // Queues a frame (at most 64 wait), marked with the profile signed in
    // now: it is reported instead of sent if another profile is signed in
    // by the time it goes out.
    ApiResult<> send(OutgoingFrame);

    BroadcastReceiver<WsMessage> subscribe_messages() const { return m_messages.subscribe(); }
    WatchReceiver<bool> status() const { return m_status_rx; }
    // Where the task's warnings go (target "tovix_api::ws"); set before start.
    void set_warning_sink(std::function<void(std::string_view)>);

private:
    std::shared_ptr<ApiCore> m_core;
    std::shared_ptr<AuthState> m_auth;
    std::mutex m_mutex;
    BroadcastSender<WsMessage> m_messages;
    std::optional<WatchSender<bool>> m_status_tx;
    WatchReceiver<bool> m_status_rx;
    ChannelSender<WsQueuedFrame> m_commands;
    std::optional<ChannelReceiver<WsQueuedFrame>> m_commands_rx;
    std::function<void(std::string_view)> m_warn;
    std::optional<TaskHandle<void>> m_task;
};

}
