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
    // The HTTP client in use; a request keeps the one it took even if the
    // client is replaced meanwhile.
    std::shared_ptr<HttpClient> http_client() const;
    // Bumped by every installed configuration.
    uint64_t config_version() const;

    // Applies `change` to a copy of the configuration and installs it when
    // `change` returns true; returns whether it did.
    bool change_config(std::function<bool(ExchangeSettings&)> const& change);
    // Installs a new configuration and HTTP client; returns the one replaced.
    ExchangeSettings install_config(ExchangeSettings, std::shared_ptr<HttpClient>);
    void replace_http_client(std::shared_ptr<HttpClient>);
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
    ApiCore(ExchangeSettings, CoreClocks, std::shared_ptr<HttpClient>);

    mutable std::shared_mutex m_config_lock;
    ExchangeSettings m_config;
    std::shared_ptr<HttpClient> m_http;
    uint64_t m_config_version { 0 };
    CoreClocks m_clocks;
    std::atomic<int64_t> m_clock_offset_ms { 0 };
    std::mutex m_signer_lock;
    SignerHandle m_signer;
    mutable std::mutex m_published_mutex;
    std::optional<DeviceSigningKey> m_published;
    size_t m_publications { 0 };
};

}
