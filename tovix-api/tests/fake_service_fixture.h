#pragma once

// The fake service for a suite: the run's instance, reset before each test,
// its CA trusted the way the program trusts it (SSL_CERT_FILE). The clocked
// form adds a runtime whose clock only the test moves; its wall clock starts
// at the real time, so the service's tokens and dates make sense.

#include "tests/fake-service/native/fake_service.h"

#include "runtime/runtime.h"
#include "runtime/virtual_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

namespace tovix::api::test_support {

class FakeServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto found = tovix::testing::FakeService::from_fixture();
        ASSERT_TRUE(found) << found.error().message();
        m_service.emplace(std::move(*found));
        ASSERT_TRUE(m_service->reset());
        setenv("SSL_CERT_FILE", m_service->ca_file().c_str(), 1);
    }

    tovix::testing::FakeService const& service() const { return *m_service; }

    std::optional<tovix::testing::FakeService> m_service;
};

class ClockedServiceTest : public FakeServiceTest {
protected:
    void SetUp() override
    {
        FakeServiceTest::SetUp();
        if (HasFatalFailure())
            return;
        m_runtime = MUST(tovix::Runtime::create({ .workers = 2, .clock = &m_clock }));
    }

    void TearDown() override { m_runtime.reset(); }

    tovix::RuntimeHandle runtime() const { return m_runtime->handle(); }

    tovix::VirtualClock m_clock { std::chrono::system_clock::now() };
    std::unique_ptr<tovix::Runtime> m_runtime;
};

}
