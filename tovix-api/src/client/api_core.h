#pragma once

// The client core every request shares: the configuration snapshot, the HTTP
// client, the service's clock offset and the device-key slot.
//
// FIXME: the signer slot's lock blocks its thread until the runtime's
// asynchronous mutex is available.

#include "tovix-api/src/auth/refresh_backoff.h"
#include "tovix-api/src/http/http_client.h"
#include "tovix-api/src/request/prepared_request.h"
#include "tovix-api/src/signing/request_signer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace tovix::api {

// Clocks the core reads; tests drive them.
struct CoreClocks {
    std::function<MonotonicTime()> monotonic { [] { return std::chrono::steady_clock::now(); } };
    std::function<uint64_t()> wall_seconds { wall_clock_seconds };
};

class ApiCore {
public:
    static Result<std::shared_ptr<ApiCore>> create(ExchangeSettings, CoreClocks = {});

    ExchangeSettings config() const;
    HttpClient& http() { return *m_http; }
    CoreClocks const& clocks() const { return m_clocks; }

    std::atomic<int64_t>& clock_offset_ms() { return m_clock_offset_ms; }

    // The device-key slot; its lock is held across a whole registration.
    std::mutex& signer_lock() { return m_signer_lock; }
    SignerHandle& signer_locked() { return m_signer; }
    // The latest published key (none after it was forgotten) and how often one was published.
    void publish_signing_key(std::optional<DeviceSigningKey>);
    std::optional<DeviceSigningKey> published_signing_key() const;
    size_t signing_key_publications() const;

    void forget_device_key();

private:
    ApiCore(ExchangeSettings, CoreClocks, std::unique_ptr<HttpClient>);

    mutable std::shared_mutex m_config_lock;
    ExchangeSettings m_config;
    CoreClocks m_clocks;
    std::unique_ptr<HttpClient> m_http;
    std::atomic<int64_t> m_clock_offset_ms { 0 };
    std::mutex m_signer_lock;
    SignerHandle m_signer;
    mutable std::mutex m_published_mutex;
    std::optional<DeviceSigningKey> m_published;
    size_t m_publications { 0 };
};

}
