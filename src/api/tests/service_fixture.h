#pragma once

// The session layer against the fake service: a runtime, a private keyring,
// an application state that records page events, and the session commands
// in a real registry, invoked by name with JSON arguments; answers as the
// page reads them come through the program's command dispatcher.

#include "runtime/runtime.h"
#include "runtime/virtual_clock.h"
#include "src/api/session_command_set.h"
#include "src/app/command_dispatcher.h"
#include "src/lib/shell_registration.h"
#include "src/state/app_state.h"
#include "src/storage/storage.h"
#include "src/storage/tests/keyring_fixture.h"
#include "tests/fake-service/native/fake_service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

namespace tovix::session::test {

framework::ChannelSender recording_channel(std::shared_ptr<std::vector<nlohmann::json>> messages);

struct PageEvent {
    std::string name;
    nlohmann::ordered_json payload;
};

// Keeps the dispatcher's one answer for the test thread.
class PromisedReply final : public app::ReplySink {
public:
    explicit PromisedReply(std::promise<std::string> promise)
        : m_promise(std::move(promise))
    {
    }
    void resolve(CommandAnswer answer) override
    {
        auto const* json = std::get_if<CommandJson>(&answer);
        m_promise.set_value(json ? json->dump() : "\"bytes\"");
    }
    void reject(CommandJson error) override { m_promise.set_value(CommandJson { { "error", std::move(error) } }.dump()); }

private:
    std::promise<std::string> m_promise;
};

// The program's AppState (client slot, tasks, API locale) as the session
// layer and the shell's set_api_locale share it; page events are recorded.
class TestAppState final : public SessionAppState {
public:
    std::optional<api::ApiClient> client() override
    {
        auto client = state->client();
        if (!client)
            return std::nullopt;
        return std::move(*client);
    }
    std::optional<api::ApiClient> replace_client(api::ApiClient client) override { return state->replace_client(std::move(client)); }
    void register_task(TaskHandle<void> task) override { state->register_task(std::move(task)); }
    std::optional<std::pair<std::string, std::string>> api_locale() override
    {
        auto locale = state->api_locale();
        if (after_locale_read)
            after_locale_read();
        if (!locale)
            return std::nullopt;
        return std::pair { locale->locale_tag, locale->language_tag };
    }
    std::unique_lock<std::mutex> hold_locale_order() override { return std::unique_lock(state->locale_order()); }
    bool is_active() override { return state->app_active(); }
    void set_active(bool active) override { state->set_app_active(active); }
    void emit(std::string_view event, nlohmann::ordered_json payload) override
    {
        if (before_emit)
            before_emit(event, payload);
        std::lock_guard lock(m_lock);
        m_events.push_back({ std::string(event), std::move(payload) });
        m_changed.notify_all();
    }

    std::vector<PageEvent> events()
    {
        std::lock_guard lock(m_lock);
        return m_events;
    }
    // The first event of that name, waiting up to 10 s for it.
    std::optional<PageEvent> wait_for_event(std::string_view name)
    {
        std::unique_lock lock(m_lock);
        std::optional<PageEvent> found;
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
            for (auto const& event : m_events) {
                if (event.name == name) {
                    found = event;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Waits up to 10 s until the events recorded so far satisfy `done`.
    bool wait_for_events(std::function<bool(std::vector<PageEvent> const&)> done)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return done(m_events); });
    }

    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    // Runs when a starting client has read the API locale: lets a test send
    // a new one in right then. Set it before the client starts.
    std::function<void()> after_locale_read;
    // Runs before an event is recorded, outside the lock: lets a test hold
    // the page back. Set it before the client starts.
    std::function<void(std::string_view, nlohmann::ordered_json const&)> before_emit;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<PageEvent> m_events;
};

class CountingMediaProxy final : public MediaProxyReset {
public:
    void reset_media_proxy() override { ++resets; }
    std::atomic<int> resets { 0 };
};

class ServiceTest : public storage::test::PrivateKeyring {
protected:
    void SetUp() override
    {
        PrivateKeyring::SetUp();
        auto found = tovix::testing::FakeService::from_fixture();
        ASSERT_TRUE(found) << found.error().message();
        m_service.emplace(std::move(*found));
        ASSERT_TRUE(m_service->reset());
        setenv("SSL_CERT_FILE", m_service->ca_file().c_str(), 1);
        m_runtime = MUST(Runtime::create({ .workers = 2, .clock = m_virtual_clock.get() }));
        SessionSettings settings;
        settings.base_url = m_service->origin();
        settings.record_client_identity = m_record_identity;
        m_services = std::make_unique<SessionServices>(app, m_runtime->handle(), m_media_proxy ? m_media_proxy : &media, settings);
        EXPECT_TRUE(add_session_commands(m_registry, *m_services).empty());
        ShellCommandContext shell;
        shell.state = app.state;
        add_shell_commands(m_registry, std::move(shell));
    }

    void TearDown() override
    {
        // The runtime's tasks (the watchers) use the services until they end.
        m_runtime.reset();
        m_services.reset();
        PrivateKeyring::TearDown();
    }

    tovix::testing::FakeService const& service() const { return *m_service; }

    CommandReply invoke(std::string const& name, nlohmann::json args = nlohmann::json::object(),
        std::function<std::optional<framework::ChannelSender>(std::string_view)> channel = {})
    {
        auto const* handler = m_registry.find(name);
        if (!handler || !std::holds_alternative<AsyncCommand>(*handler))
            return fail(CommandJson("no async command " + name));
        CommandCall call { CommandArgs(name, std::move(args)), "main", std::move(channel) };
        auto done = m_runtime->handle().block_on(std::get<AsyncCommand>(*handler)(std::move(call)));
        if (!done)
            return fail(CommandJson(done.error().message()));
        return std::move(*done);
    }

    // The JSON answer as the page would read it (the written text), or
    // {"error": the rejection value}, from the program's dispatcher.
    std::string answer_text(std::string const& name, nlohmann::json args = nlohmann::json::object())
    {
        std::promise<std::string> promise;
        auto answer = promise.get_future();
        app::CommandDispatcher dispatcher(std::shared_ptr<CommandRegistry const>(std::shared_ptr<void>(), &m_registry), m_runtime->handle());
        dispatcher.dispatch({ name, std::move(args), "main", {} }, std::make_unique<PromisedReply>(std::move(promise)));
        if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return "\"no answer\"";
        return answer.get();
    }
    nlohmann::json answer(std::string const& name, nlohmann::json args = nlohmann::json::object())
    {
        return nlohmann::json::parse(answer_text(name, std::move(args)));
    }

    // Tokens as a sign-in would hand them out, for a stored session.
    storage::StoredSession minted_session(std::string const& profile, int ttl_sec = 900)
    {
        auto reply = MUST(service().control("POST", "auth/session", nlohmann::json { { "profileId", profile }, { "email", profile + "@example.test" }, { "ttlSec", ttl_sec } }.dump()));
        auto tokens = nlohmann::json::parse(reply.body);
        api::SessionResponse response { tokens["profileId"], tokens["accessToken"], tokens["refreshToken"] };
        return MUST(api::decode_session_claims(response, profile + "@example.test")).session;
    }

    // Starts the client as the program does, from what the key store holds.
    void start_client()
    {
        start_api_client(*m_services);
        ASSERT_TRUE(app.client());
    }

    std::vector<nlohmann::json> journal(std::string const& path)
    {
        auto entries = MUST(service().journal("path=" + path));
        return { entries.begin(), entries.end() };
    }

    static std::optional<std::string> header(nlohmann::json const& entry, std::string_view name)
    {
        for (auto const& pair : entry["headers"]) {
            std::string key = pair[0];
            std::transform(key.begin(), key.end(), key.begin(), ::tolower);
            if (key == name)
                return pair[1].get<std::string>();
        }
        return std::nullopt;
    }

    std::string device_id() { return app.client()->device_info().device_id; }

    // Set by a fixture's constructor to run the runtime on a clock the test drives.
    std::unique_ptr<VirtualClock> m_virtual_clock;
    // Set by a fixture's constructor: how the start-up records the client identity.
    std::function<void()> m_record_identity;
    // Set by a fixture's constructor: the media proxy a session change
    // empties (else `media` counts the resets).
    MediaProxyReset* m_media_proxy { nullptr };
    TestAppState app;
    CountingMediaProxy media;
    std::optional<tovix::testing::FakeService> m_service;
    std::unique_ptr<Runtime> m_runtime;
    std::unique_ptr<SessionServices> m_services;
    CommandRegistry m_registry;
};

}
