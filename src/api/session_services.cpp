#include "src/api/session_services.h"

#include "src/api/api_session_client.h"
#include "src/api/auth_event_forwarder.h"
#include "src/api/session_watchers.h"
#include "src/api/ws_commands.h"
#include "tovix-api/src/ws/ws_client.h"
#include "runtime/time.h"
#include "src/state/app_error_from_api.h"
#include "tovix-api/src/client/device_info.h"

#include <fmt/format.h>
#include <future>
#include <mutex>

namespace tovix::session {

Result<api::ApiClient, AppError> installed_client(SessionAppState& app)
{
    auto client = app.client();
    if (!client)
        return fail(AppError::plain(AppError::Kind::NotInitialized));
    return std::move(*client);
}

namespace {

using namespace std::chrono_literals;

// Blocking waits on the runtime's clock, for the session logic that runs on
// blocking threads (recovery pauses).
class RuntimeClock final : public session::Clock {
public:
    explicit RuntimeClock(tovix::Clock& clock)
        : m_clock(clock)
    {
    }
    uint64_t unix_now() override
    {
        auto since = m_clock.system_now().time_since_epoch();
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    }
    void sleep_for(std::chrono::milliseconds duration) override
    {
        if (duration <= std::chrono::milliseconds::zero())
            return;
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        m_clock.call_at(m_clock.now() + duration, [done] { done->set_value(); });
        future.wait();
    }

private:
    tovix::Clock& m_clock;
};

// Who is signed in, as the media proxy sees it: none when signed out. A
// change of it (a sign-in, a sign-out, another account) empties the proxy.
std::optional<std::string> signed_in_account(std::optional<api::StoredSession> const& session)
{
    if (!session)
        return std::nullopt;
    return session->credentials.profile_id.value_or("");
}

AuthEvent session_event(api::AuthEvent const& event)
{
    return std::visit(
        [](auto const& e) -> AuthEvent {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, api::SessionExpired>) {
                return auth_event::SessionExpired { AppError::plain(AppError::Kind::NotSignedIn).display() };
            } else if constexpr (std::is_same_v<T, api::BannedEvent>) {
                auto error = app_error_from_api(api::ApiError::banned(e.notice));
                return auth_event::Banned { *error.ban_info() };
            } else if constexpr (std::is_same_v<T, api::SessionErrorEvent>) {
                return auth_event::SessionError { e.message, e.error_class };
            } else {
                return auth_event::SessionOk {};
            }
        },
        event);
}

}

// The watchers wait on the client's session watch, signing-key watch and
// auth-event broadcast; the key store work they trigger runs blocking.
class SessionServices::Host final : public SessionHost {
public:
    explicit Host(SessionServices& services)
        : m_services(services)
        , m_clock(services.runtime().clock())
    {
    }

    std::shared_ptr<SessionClient> client() override
    {
        auto installed = m_services.app().client();
        if (!installed)
            return nullptr;
        return std::make_shared<ApiSessionClient>(std::move(*installed), m_services.app());
    }

    Result<void, AppError> start_session_watchers(std::optional<storage::DeviceInfo> device, std::optional<storage::StoredSession> session) override
    {
        auto& app = m_services.app();
        auto rt = m_services.runtime();
        std::optional<api::ApiClient> previous;
        api::ApiClient client = TRY(install_client(std::move(device), std::move(session), previous));
        if (previous) {
            // Its sign-ins still on their way fail now, not after the stored
            // session has moved on; its persistence ended with the install.
            previous->auth().clear_session();
            rt.spawn(retire_client(rt, std::move(*previous), m_services.media_proxy())).detach();
        }
        auto watched = std::make_shared<ApiSessionClient>(client, app);
        // Every receiver is taken here, before its task first runs: a change
        // or event sent in between is then waiting for the task, not lost.
        auto persister = std::make_shared<SessionPersistWatcher>(*this, watched);
        app.register_task(rt.spawn(persist_watcher(persister, watched, client.subscribe_session(), signed_in_account(client.auth().session()))));
        app.register_task(rt.spawn(signing_key_watcher(watched, client.subscribe_signing_key())));
        auto& ws = client.ws();
        // The connection's warnings (retries, dropped messages) go to the program's log.
        ws.set_warning_sink([](std::string_view text) { fmt::print(stderr, "{}\n", text); });
        app.register_task(rt.spawn(ws_message_forwarder(app, rt, ws.subscribe_messages())));
        app.register_task(rt.spawn(ws_status_forwarder(app, rt, ws.status())));
        app.register_task(rt.spawn(auth_event_forwarder(client.subscribe_auth_events())));
        return {};
    }

    storage::DeviceInfo default_device_info() override { return api::default_device_info(); }

    void emit(std::string_view event, nlohmann::ordered_json payload) override { m_services.app().emit(event, std::move(payload)); }

    void spawn_detached(std::function<void()> work) override { m_services.runtime().blocking_pool().submit(std::move(work)); }

    Clock& clock() override { return m_clock; }

    void init_client_identity() override
    {
        if (m_services.settings().record_client_identity)
            m_services.settings().record_client_identity();
    }

private:
    // Builds the client with the API locale and installs it, in the locale's
    // order: a set_api_locale meanwhile waits and then reaches this client.
    Result<api::ApiClient, AppError> install_client(std::optional<storage::DeviceInfo> device, std::optional<storage::StoredSession> session,
        std::optional<api::ApiClient>& previous)
    {
        auto& app = m_services.app();
        auto order = app.hold_locale_order();
        auto locale = app.api_locale();
        auto info = client_device_info(std::move(device), locale, *this);
        auto built = api::api_client_new(m_services.runtime(), std::move(info), std::move(session), m_services.settings().timeouts, m_services.settings().base_url);
        if (!built)
            return fail(app_error_from_api(built.error()));
        auto client = std::move(*built);
        // Also when the client gets a new device description later; a pair
        // from the locale normaliser is always a valid header value.
        if (locale)
            (void)client.set_locale(locale->first, locale->second);
        client.set_active(app.is_active());
        previous = app.replace_client(client);
        return client;
    }

    // The replaced client drops its device key; the media proxy is emptied
    // off the workers.
    static Task<void> retire_client(RuntimeHandle rt, api::ApiClient previous, MediaProxyReset* media)
    {
        co_await previous.core().forget_device_key();
        if (media) {
            auto reset = [media] { media->reset_media_proxy(); };
            (void)co_await rt.spawn_blocking(std::move(reset));
        }
    }

    Task<void> persist_watcher(std::shared_ptr<SessionPersistWatcher> watcher, std::shared_ptr<ApiSessionClient> client,
        WatchReceiver<std::optional<api::StoredSession>> changes, std::optional<std::string> last_account)
    {
        auto rt = m_services.runtime();
        // GCC 12 destroys non-trivial temporaries of a co_await expression
        // twice: every job is a named local first.
        auto start = [watcher] { watcher->start(); };
        (void)co_await rt.spawn_blocking(std::move(start));
        for (;;) {
            auto changed = co_await changes.changed();
            if (!changed)
                co_return;
            auto session = changes.borrow();
            auto account = signed_in_account(session);
            bool account_changed = account != last_account;
            last_account = std::move(account);
            auto* media = m_services.media_proxy();
            auto persist = [watcher, client, session, account_changed, media] {
                watcher->on_change(session);
                // What a replaced client still reports is the replacement's
                // business: it empties the proxy itself.
                if (account_changed && media && !client->retired())
                    media->reset_media_proxy();
            };
            (void)co_await rt.spawn_blocking(std::move(persist));
        }
    }

    Task<void> signing_key_watcher(std::shared_ptr<ApiSessionClient> client, WatchReceiver<std::optional<api::DeviceSigningKey>> keys)
    {
        auto rt = m_services.runtime();
        auto restore = [client] { restore_signing_key(*client); };
        (void)co_await rt.spawn_blocking(std::move(restore));
        for (;;) {
            auto changed = co_await keys.changed();
            if (!changed)
                co_return;
            auto key = keys.borrow();
            auto store = [client, key] { on_signing_key_change(*client, key); };
            (void)co_await rt.spawn_blocking(std::move(store));
        }
    }

    Task<void> auth_event_forwarder(BroadcastReceiver<api::AuthEvent> events)
    {
        auto rt = m_services.runtime();
        for (;;) {
            auto received = co_await events.recv();
            if (!received) {
                if (received.error().kind == BroadcastError::Kind::Lagged)
                    continue;
                co_return;
            }
            auto event = session_event(*received);
            auto forward = [this, event = std::move(event)] { forward_auth_event(*this, event); };
            (void)co_await rt.spawn_blocking(std::move(forward));
        }
    }

    SessionServices& m_services;
    RuntimeClock m_clock;
};

SessionServices::SessionServices(SessionAppState& app, RuntimeHandle runtime, MediaProxyReset* media_proxy, SessionSettings settings)
    : m_app(app)
    , m_runtime(std::move(runtime))
    , m_media_proxy(media_proxy)
    , m_settings(std::move(settings))
    , m_host(std::make_unique<Host>(*this))
{
}

SessionServices::~SessionServices() = default;

SessionHost& SessionServices::host() { return *m_host; }

void start_api_client(SessionServices& services) { api_client_startup(services.host()); }

}
