#pragma once

// The media proxy against the fake service: a real API client whose media
// hosts are the service's origin, a proxy logging into a string, a data
// folder of the test's own, and the context that joins them.

#include "src/media_proxy/media_context.h"

#include "tovix-api/src/client/device_info.h"
#include "tovix-api/tests/fake_service_fixture.h"
#include "tests/native/eventually.h"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace tovix::media::test {

// The test blob's byte at `offset`: a pattern that tells where a byte sat.
inline uint8_t blob_byte(uint64_t offset) { return static_cast<uint8_t>((offset * 31 + 7) & 0xff); }

// Whether `body` is the blob's bytes from `from` on.
inline bool is_blob_from(std::string_view body, uint64_t from)
{
    for (std::size_t i = 0; i < body.size(); ++i)
        if (static_cast<uint8_t>(body[i]) != blob_byte(from + i))
            return false;
    return true;
}

class MediaServiceTest : public api::test_support::ClockedServiceTest {
protected:
    void SetUp() override
    {
        ClockedServiceTest::SetUp();
        if (HasFatalFailure())
            return;
        setenv("TOVIX_SERVICE_ORIGIN", m_service->origin().c_str(), 1);
        make_client({});
        m_proxy = std::make_shared<MediaProxy>(MediaProxySettings { ".cdn.test", "" }, &m_log);
        char pattern[] = "/tmp/media-test-XXXXXX";
        m_data = mkdtemp(pattern);
    }

    void TearDown() override
    {
        m_client.reset();
        ClockedServiceTest::TearDown();
        std::filesystem::remove_all(m_data);
    }

    void make_client(api::ClientTimeouts timeouts)
    {
        auto client = api::api_client_new(runtime(), api::default_device_info(), std::nullopt, timeouts, m_service->origin());
        ASSERT_TRUE(client) << client.error().display();
        m_client = *client;
    }

    MediaContext context()
    {
        return MediaContext {
            .runtime = runtime(),
            .proxy = m_proxy,
            .client = [this] { return m_client; },
            .data_dir = [this]() -> Result<std::filesystem::path> { return m_data; },
        };
    }

    // Joins a task that should finish on its own. One that does not is
    // failed, and the virtual clock is moved past every media deadline so
    // that it ends instead of hanging the test.
    template<typename T>
    auto join_bounded(TaskHandle<T>& handle)
    {
        if (!test_support::eventually([&] { return handle.is_finished(); })) {
            ADD_FAILURE() << "a media task did not finish";
            for (int i = 0; i < 100 && !handle.is_finished(); ++i) {
                m_clock.advance(std::chrono::seconds(61));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return handle.join_blocking();
    }

    std::optional<api::ApiClient> m_client;
    std::shared_ptr<MediaProxy> m_proxy;
    std::ostringstream m_log;
    std::filesystem::path m_data;
};

}
