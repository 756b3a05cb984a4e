#pragma once

// The client core every request shares: the runtime it runs on, the
// configuration snapshot, the HTTP clients, the service's clock offset and the
// device-key slot.

#include "tovix-api/src/auth/refresh_backoff.h"
#include "tovix-api/src/http/http_client.h"
#include "tovix-api/src/request/prepared_request.h"
#include "tovix-api/src/signing/request_signer.h"

#include "runtime/mutex.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>

namespace tovix::api {

class StreamingHttp;

class ApiCore {
public:
    // Time-outs, back-off and token freshness all read `runtime.clock()`.
    static Result<std::shared_ptr<ApiCore>> create(RuntimeHandle runtime, ExchangeSettings);

    RuntimeHandle const& runtime() const { return m_runtime; }
    Clock& clock() const { return m_runtime.clock(); }
    // The wall clock of the runtime's clock, in whole seconds / milliseconds since the epoch (0 before it).
    uint64_t wall_seconds() const;
    int64_t wall_ms() const;

    ExchangeSettings config() const;
    // The HTTP client in use; a request keeps the one it took even if the
    // client is replaced meanwhile.
    std::shared_ptr<HttpClient> http_client() const;
    // The transport of requests with streamed bodies, made on first use and
    // replaced together with the HTTP client.
    Result<std::shared_ptr<StreamingHttp>> upload_client();
    // Bumped by every installed configuration.
    uint64_t config_version() const;

    // Applies `change` to a copy of the configuration and installs it when
    // `change` returns true; returns whether it did.
    bool change_config(std::function<bool(ExchangeSettings&)> const& change);
    // Installs a new configuration and HTTP client; returns the one replaced.
    ExchangeSettings install_config(ExchangeSettings, std::shared_ptr<HttpClient>);
    void replace_http_client(std::shared_ptr<HttpClient>);

    std::atomic<int64_t>& clock_offset_ms() { return m_clock_offset_ms; }

    // The device-key slot; its lock is held across a whole registration.
    tovix::Mutex& signer_lock() { return m_signer_lock; }
    // Only with signer_lock() held.
    SignerHandle& signer_locked() { return m_signer; }
    // The latest published key: none until one is registered, none again after it was forgotten.
    void publish_signing_key(std::optional<DeviceSigningKey>);
    tovix::WatchReceiver<std::optional<DeviceSigningKey>> subscribe_signing_key() const { return m_signing_key.subscribe(); }

    // Waits for a registration under way, then empties the slot.
    Task<void> forget_device_key();

private:
    ApiCore(RuntimeHandle, ExchangeSettings, std::shared_ptr<HttpClient>);

    RuntimeHandle m_runtime;
    // Held only to copy or swap a handle, never across a wait.
    mutable std::shared_mutex m_config_lock;
    ExchangeSettings m_config;
    std::shared_ptr<HttpClient> m_http;
    std::shared_ptr<StreamingHttp> m_upload;
    uint64_t m_config_version { 0 };
    std::atomic<int64_t> m_clock_offset_ms { 0 };
    tovix::Mutex m_signer_lock;
    SignerHandle m_signer;
    tovix::WatchSender<std::optional<DeviceSigningKey>> m_signing_key;
};

}
