/*
 * Keeps the configuration, both HTTP clients and the version number under one shared mutex:
 * readers copy a value or handle out, writers swap and raise the version. The device key sits
 * apart behind a task mutex and reaches subscribers through a watch channel, so a long
 * registration does not hold up configuration reads.
 */
#include "tovix-api/src/client/api_core.h"

#include "tovix-api/src/stream/streaming_http.h"

#include <utility>

namespace tovix::api {

ApiCore::ApiCore(RuntimeHandle runtime, ExchangeSettings config, std::shared_ptr<HttpClient> http)
    : m_runtime(std::move(runtime))
    , m_config(std::move(config))
    , m_http(std::move(http))
    , m_signing_key(tovix::make_watch<std::optional<DeviceSigningKey>>(std::nullopt).first)
{
}

Result<std::shared_ptr<ApiCore>> ApiCore::create(RuntimeHandle runtime, ExchangeSettings config)
{
    auto http = HttpClient::create({});
    if (!http)
        return fail(http.error());
    return std::shared_ptr<ApiCore>(new ApiCore(std::move(runtime), std::move(config), std::move(*http)));
}

int64_t ApiCore::wall_ms() const
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock().system_now().time_since_epoch()).count();
    // A clock before the epoch gives a negative count, which the unsigned cast in wall_seconds()
    // would wrap to a huge number.
    return ms > 0 ? ms : 0;
}

uint64_t ApiCore::wall_seconds() const
{
    return static_cast<uint64_t>(wall_ms() / 1000);
}

ExchangeSettings ApiCore::config() const
{
    std::shared_lock lock(m_config_lock);
    return m_config;
}

std::shared_ptr<HttpClient> ApiCore::http_client() const
{
    std::shared_lock lock(m_config_lock);
    return m_http;
}

Result<std::shared_ptr<StreamingHttp>> ApiCore::upload_client()
{
    {
        std::shared_lock lock(m_config_lock);
        if (m_upload)
            return m_upload;
    }
    std::unique_lock lock(m_config_lock);
    // Another caller may have made the client between the two locks, so it is tested again. A
    // failed creation leaves m_upload empty and the next call tries anew.
    if (!m_upload) {
        auto made = StreamingHttp::create({});
        if (!made)
            return fail(made.error());
        m_upload = std::move(*made);
    }
    return m_upload;
}

uint64_t ApiCore::config_version() const
{
    std::shared_lock lock(m_config_lock);
    return m_config_version;
}

bool ApiCore::change_config(std::function<bool(ExchangeSettings&)> const& change)
{
    std::unique_lock lock(m_config_lock);
    // Working on a copy leaves configuration and version untouched when `change` refuses or
    // throws. It runs under the exclusive lock, so it must not call config() or other methods that
    // take this lock.
    auto updated = m_config;
    if (!change(updated))
        return false;
    m_config = std::move(updated);
    ++m_config_version;
    return true;
}

ExchangeSettings ApiCore::install_config(ExchangeSettings config, std::shared_ptr<HttpClient> http)
{
    std::shared_ptr<HttpClient> replaced_http;
    std::shared_ptr<StreamingHttp> replaced_upload;
    ExchangeSettings replaced;
    {
        std::unique_lock lock(m_config_lock);
        replaced = std::exchange(m_config, std::move(config));
        replaced_http = std::exchange(m_http, std::move(http));
        replaced_upload = std::exchange(m_upload, nullptr);
        ++m_config_version;
    }
    // The old clients' transport threads are joined outside the lock.
    return replaced;
}

void ApiCore::replace_http_client(std::shared_ptr<HttpClient> http)
{
    std::shared_ptr<StreamingHttp> replaced_upload;
    std::unique_lock lock(m_config_lock);
    // After the swap `http` holds the old client, which is let go once the lock is free: its
    // destructor joins the transport thread, and a completion there may be waiting for this lock.
    std::swap(m_http, http);
    replaced_upload = std::exchange(m_upload, nullptr);
    ++m_config_version;
    lock.unlock();
}

void ApiCore::publish_signing_key(std::optional<DeviceSigningKey> key)
{
    m_signing_key.send(std::move(key));
}

Task<void> ApiCore::forget_device_key()
{
    auto slot = co_await m_signer_lock.lock();
    if (!slot)
        co_return;
    SignerHandle removed = std::move(m_signer);
    // Published before the unlock, so that a registration waiting for the slot cannot publish its
    // key first and have it wiped.
    publish_signing_key(std::nullopt);
    slot->unlock();
    removed.reset();
}

}
