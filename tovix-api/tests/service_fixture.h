#pragma once

// What the suites that talk to the fake service share: the service, a runtime
// whose clock only the test moves, exchange settings for the service, and
// signed-in sessions.

#include "tovix-api/src/auth/session_records.h"
#include "tovix-api/src/client/api_core.h"
#include "tovix-api/src/client/client_identity.h"
#include "tovix-api/src/client/device_info.h"
#include "tovix-api/src/request/prepared_request.h"
#include "tovix-api/tests/fake_service_fixture.h"

#include "runtime/broadcast.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovix::api::test_support {

// Settings for exchanges with `origin`, from a device in `time_zone`; the
// user agent is built from that device.
inline ExchangeSettings test_settings(std::string origin, std::string time_zone = "UTC", std::optional<std::string> device_id = std::nullopt)
{
    ExchangeSettings settings;
    settings.base_url = std::move(origin);
    settings.device = default_device_info([&] { return std::optional<std::string>(time_zone); });
    if (device_id)
        settings.device.device_id = std::move(*device_id);
    settings.user_agent = build_user_agent(client_identity(), settings.device);
    return settings;
}

class ServiceTest : public ClockedServiceTest {
protected:
    // Runs a task to its end from the test thread.
    template<typename T>
    T run(tovix::Task<T> task)
    {
        return MUST(runtime().block_on(std::move(task)));
    }

    // A session as a sign-in would leave it; `ttl_sec` is the access token's life.
    StoredSession signed_in(std::string const& profile, int ttl_sec = 900)
    {
        auto reply = MUST(service().control("POST", "auth/session", nlohmann::json { { "profileId", profile }, { "ttlSec", ttl_sec } }.dump()));
        auto tokens = nlohmann::json::parse(reply.body);
        SessionResponse response { tokens["profileId"], tokens["accessToken"], tokens["refreshToken"] };
        return MUST(decode_session_claims(response, profile + "@example.test")).session;
    }

    int refresh_count()
    {
        auto state = nlohmann::json::parse(MUST(service().control("GET", "state", "")).body);
        return state["auth"]["refreshCount"];
    }

    std::vector<std::string> requests_seen()
    {
        std::vector<std::string> seen;
        for (auto const& entry : MUST(service().journal()))
            seen.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>());
        return seen;
    }

    // Every item a receiver has been sent and not read yet.
    template<typename T>
    static std::vector<T> drain(tovix::BroadcastReceiver<T>& receiver)
    {
        std::vector<T> items;
        for (;;) {
            auto item = receiver.try_recv();
            if (!item || !item->has_value())
                return items;
            items.push_back(item->value());
        }
    }
};

// A service test with a client core on the fake. The core goes first at the
// end: a transfer ending late must not wake a runtime already gone.
class CoreServiceTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        if (HasFatalFailure())
            return;
        m_core = MUST(ApiCore::create(runtime(), test_settings(service().origin())));
    }

    void TearDown() override
    {
        m_core.reset();
        ServiceTest::TearDown();
    }

    std::shared_ptr<ApiCore> m_core;
};

}
