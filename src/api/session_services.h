#pragma once

// What the session layer needs of the application, and the services object
// the shell creates once and hands to the session commands.
//
// The shell's AppState implements SessionAppState; the media proxy implements
// MediaProxyReset once it exists.

#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/task_handle.h"
#include "src/api/session_host.h"
#include "tovix-api/src/client/addresses.h"
#include "tovix-api/src/client/api_client.h"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tovix::session {

class SessionAppState {
public:
    virtual ~SessionAppState() = default;
    // A copy of the installed client (copies share everything), or none.
    virtual std::optional<api::ApiClient> client() = 0;
    // Aborts every registered task and empties the list, then installs the
    // new client; answers the previous one.
    virtual std::optional<api::ApiClient> replace_client(api::ApiClient) = 0;
    // The next replace_client aborts the task.
    virtual void register_task(TaskHandle<void>) = 0;
    // The API locale pair (locale, accept-language), when one was set.
    virtual std::optional<std::pair<std::string, std::string>> api_locale() = 0;
    // Held from reading the API locale until the client built with it is
    // installed: the page's set_api_locale takes the same turn.
    virtual std::unique_lock<std::mutex> hold_locale_order() = 0;
    // The application-active flag.
    virtual bool is_active() = 0;
    // Stores the flag (the page's set_app_active).
    virtual void set_active(bool active) = 0;
    // An event to every web view; the payload's member order is kept.
    virtual void emit(std::string_view event, nlohmann::ordered_json payload) = 0;
};

// The installed client, or NotInitialized for the page.
Result<api::ApiClient, AppError> installed_client(SessionAppState&);

class MediaProxyReset {
public:
    virtual ~MediaProxyReset() = default;
    // Drops everything fetched or running for the previous session. Called
    // on a blocking thread; never fails.
    virtual void reset_media_proxy() = 0;
};

struct SessionSettings {
    std::string base_url { api::api_base_url() };
    api::ClientTimeouts timeouts {};
    // Records the program's version as the client identity; called once at
    // start-up before the first client is built.
    std::function<void()> record_client_identity;
};

// Lives as long as the runtime's tasks: the watchers it starts use it until
// they end (create it after the runtime, destroy it after the runtime).
class SessionServices {
public:
    SessionServices(SessionAppState&, RuntimeHandle, MediaProxyReset* = nullptr, SessionSettings = {});
    ~SessionServices();
    SessionServices(SessionServices const&) = delete;
    SessionServices& operator=(SessionServices const&) = delete;

    SessionAppState& app() { return m_app; }
    RuntimeHandle const& runtime() const { return m_runtime; }
    SessionSettings const& settings() const { return m_settings; }
    // The host the session logic runs against (client start-up, events,
    // detached work, the runtime's clock).
    SessionHost& host();
    MediaProxyReset* media_proxy() { return m_media_proxy; }

private:
    class Host;

    SessionAppState& m_app;
    RuntimeHandle m_runtime;
    MediaProxyReset* m_media_proxy;
    SessionSettings m_settings;
    std::unique_ptr<Host> m_host;
};

// Once, from the setup hook: starts the first client from the stored records.
void start_api_client(SessionServices&);

}
