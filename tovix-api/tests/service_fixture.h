#pragma once

// What the suites that talk to the fake service share: the service, a runtime
// whose clock only the test moves (its wall clock starts at the real time, so
// the service's tokens and dates make sense), and signed-in sessions.

#include "tovix-api/src/auth/session_records.h"
#include "tests/fake-service/native/fake_service.h"

#include "runtime/broadcast.h"
#include "runtime/runtime.h"
#include "runtime/virtual_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace tovix::api::test_support {

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto found = tovix::testing::FakeService::from_fixture();
        ASSERT_TRUE(found) << found.error().message();
        m_service.emplace(std::move(*found));
        ASSERT_TRUE(m_service->reset());
        // The client trusts the run's CA the way the program does.
        setenv("SSL_CERT_FILE", m_service->ca_file().c_str(), 1);
        m_runtime = MUST(tovix::Runtime::create({ .workers = 2, .clock = &m_clock }));
    }

    void TearDown() override { m_runtime.reset(); }

    tovix::testing::FakeService const& service() const { return *m_service; }
    tovix::RuntimeHandle runtime() const { return m_runtime->handle(); }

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

    tovix::VirtualClock m_clock { std::chrono::system_clock::now() };
    std::optional<tovix::testing::FakeService> m_service;
    std::unique_ptr<tovix::Runtime> m_runtime;
};

}
