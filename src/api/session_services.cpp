#include "src/api/session_services.h"

#include "src/api/api_session_client.h"
#include "src/api/auth_event_forwarder.h"
#include "src/api/session_commands.h"
#include "src/api/session_watchers.h"
#include "runtime/time.h"
#include "src/state/app_error_from_api.h"
#include "tovix-api/src/client/device_info.h"

#include <future>

namespace tovix::session {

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

// FIXME: the client's session watch, signing-key watch and auth-event
// broadcast are stand-ins without notification (publication counters and an
// event log), so the watchers look at them every watch period. They become
// plain waits once the client publishes on the runtime's watch and broadcast.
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
        return std::make_shared<ApiSessionClient>(std::move(*installed));
    }

    Result<void, AppError> start_session_watchers(std::optional<storage::DeviceInfo> device, std::optional<storage::StoredSession> session) override
    {
        auto& app = m_services.app();
        auto locale = app.api_locale();
        auto info = client_device_info(std::move(device), locale, *this);
        auto built = api::api_client_new(std::move(info), std::move(session), m_services.settings().timeouts, m_services.settings().base_url);
        if (!built)
            return fail(app_error_from_api(built.error()));
        auto client = std::move(*built);
        if (locale) {
            spawn_detached([client, locale] {
                auto copy = client;
                (void)copy.set_locale(locale->first, locale->second);
            });
        }
        client.set_active(app.is_active());
        auto previous = app.replace_client(client);
        if (previous) {
            auto* media = m_services.media_proxy();
            spawn_detached([previous = std::move(*previous), media] {
                previous.auth().clear_session();
                previous.core().forget_device_key();
                if (media)
                    media->reset_media_proxy();
            });
        }
        auto watched = std::make_shared<ApiSessionClient>(client);
        auto rt = m_services.runtime();
        app.register_task(rt.spawn(persist_watcher(watched)));
        app.register_task(rt.spawn(signing_key_watcher(watched)));
        app.register_task(rt.spawn(auth_event_forwarder(watched)));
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
    Task<Result<void>> pause() { return tovix::sleep_for(m_services.watch_clock(), m_services.settings().watch_period); }

    Task<void> persist_watcher(std::shared_ptr<ApiSessionClient> client)
    {
        auto rt = m_services.runtime();
        auto& auth = client->api().auth();
        auto watcher = std::make_shared<SessionPersistWatcher>(*this, client);
        auto seen = auth.session_publications();
        auto last_profile = current_profile_id(*client);
        // GCC 12 destroys non-trivial temporaries of a co_await expression
        // twice: every job is a named local first.
        auto start = [watcher] { watcher->start(); };
        (void)co_await rt.spawn_blocking(std::move(start));
        for (;;) {
            if (!co_await pause())
                co_return;
            auto publications = auth.session_publications();
            if (publications == seen)
                continue;
            seen = publications;
            auto session = client->current_session();
            bool profile_changed = false;
            if (session && session->credentials.profile_id) {
                profile_changed = last_profile && *last_profile != *session->credentials.profile_id;
                last_profile = session->credentials.profile_id;
            }
            auto* media = m_services.media_proxy();
            auto persist = [watcher, session, profile_changed, media] {
                watcher->on_change(session);
                if (profile_changed && media)
                    media->reset_media_proxy();
            };
            (void)co_await rt.spawn_blocking(std::move(persist));
        }
    }

    Task<void> signing_key_watcher(std::shared_ptr<ApiSessionClient> client)
    {
        auto rt = m_services.runtime();
        auto& core = client->api().core();
        auto seen = core.signing_key_publications();
        auto restore = [client] { restore_signing_key(*client); };
        (void)co_await rt.spawn_blocking(std::move(restore));
        for (;;) {
            if (!co_await pause())
                co_return;
            auto publications = core.signing_key_publications();
            if (publications == seen)
                continue;
            seen = publications;
            auto key = core.published_signing_key();
            auto store = [client, key] { on_signing_key_change(*client, key); };
            (void)co_await rt.spawn_blocking(std::move(store));
        }
    }

    Task<void> auth_event_forwarder(std::shared_ptr<ApiSessionClient> client)
    {
        auto rt = m_services.runtime();
        auto& auth = client->api().auth();
        // Events sent before the forwarder started belong to nobody.
        auto forwarded = auth.events().size();
        for (;;) {
            if (!co_await pause())
                co_return;
            auto events = auth.events();
            if (events.size() == forwarded)
                continue;
            std::vector<AuthEvent> fresh;
            for (size_t i = forwarded; i < events.size(); ++i)
                fresh.push_back(session_event(events[i]));
            forwarded = events.size();
            auto forward = [this, fresh = std::move(fresh)] {
                for (auto const& event : fresh)
                    forward_auth_event(*this, event);
            };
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
    , m_watch_clock(std::make_unique<SteadyClock>())
    , m_host(std::make_unique<Host>(*this))
{
}

SessionServices::~SessionServices() = default;

SessionHost& SessionServices::host() { return *m_host; }

void start_api_client(SessionServices& services) { api_client_startup(services.host()); }

}
