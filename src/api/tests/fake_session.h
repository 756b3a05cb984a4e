#pragma once

// Stand-ins for the service client and the application state: a client
// whose session and renewal answers the test sets, a host that records page
// events and queues detached work, and a clock that only moves when waited on.

#include "src/api/session_host.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tovix::session::test {

class FakeClient : public SessionClient {
public:
    std::optional<storage::StoredSession> current_session() const override
    {
        std::lock_guard lock(m_lock);
        return session;
    }
    storage::DeviceInfo current_device_info() const override { return device; }
    void replace_session_email(std::string email) override
    {
        std::lock_guard lock(m_lock);
        if (session)
            session->credentials.email = std::move(email);
    }
    bool active() const override { return is_active; }
    Result<SignInOutcome, AppError> refresh_now() override
    {
        ++refresh_calls;
        if (on_refresh)
            on_refresh();
        if (refresh_answers.empty())
            return SignInOutcome {};
        auto answer = refresh_answers.front();
        refresh_answers.pop_front();
        return answer;
    }

    Result<std::optional<std::string>, AppError> session_profile_id() override
    {
        auto current = current_session();
        if (!current)
            return fail(AppError::auth("not signed in"));
        return current->credentials.profile_id;
    }
    bool install_signing_key(storage::DeviceSigningKey const& key) override
    {
        if (key.key.size() != 43)
            return false;
        installed_key = key;
        return true;
    }

    std::optional<storage::StoredSession> session;
    storage::DeviceInfo device;
    std::optional<storage::DeviceSigningKey> installed_key;
    bool is_active { true };
    int refresh_calls { 0 };
    std::deque<Result<SignInOutcome, AppError>> refresh_answers;
    std::function<void()> on_refresh;

private:
    mutable std::mutex m_lock;
};

class VirtualClock : public Clock {
public:
    uint64_t unix_now() override { return start_seconds + elapsed.count() / 1000; }
    void sleep_for(std::chrono::milliseconds duration) override
    {
        elapsed += duration;
        waits.push_back(duration);
    }

    uint64_t start_seconds { 1700000000 };
    std::chrono::milliseconds elapsed { 0 };
    std::vector<std::chrono::milliseconds> waits;
};

struct Event {
    std::string name;
    nlohmann::ordered_json payload;
    std::chrono::milliseconds at;
};

class FakeHost : public SessionHost {
public:
    std::shared_ptr<SessionClient> client() override { return installed; }
    Result<void, AppError> start_session_watchers(std::optional<storage::DeviceInfo> device, std::optional<storage::StoredSession> session) override
    {
        if (start_failure)
            return fail(*start_failure);
        auto next = std::make_shared<FakeClient>();
        next->device = device.value_or(default_device_info());
        next->session = std::move(session);
        installed = next;
        ++clients_started;
        return {};
    }
    storage::DeviceInfo default_device_info() override
    {
        storage::DeviceInfo info;
        info.device_id = "device-" + std::to_string(++devices_drawn);
        info.os = "Linux";
        return info;
    }
    void emit(std::string_view name, nlohmann::ordered_json payload) override
    {
        events.push_back({ std::string(name), std::move(payload), clock_.elapsed });
    }
    void spawn_detached(std::function<void()> work) override { detached.push_back(std::move(work)); }
    Clock& clock() override { return clock_; }

    void run_detached()
    {
        while (!detached.empty()) {
            auto work = std::move(detached.front());
            detached.pop_front();
            work();
        }
    }

    std::shared_ptr<FakeClient> installed;
    std::optional<AppError> start_failure;
    int clients_started { 0 };
    int devices_drawn { 0 };
    std::vector<Event> events;
    std::deque<std::function<void()>> detached;
    VirtualClock clock_;
};

}
