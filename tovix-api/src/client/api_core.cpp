#include "tovix-api/src/client/api_core.h"

#include <utility>

namespace tovix::api {

ApiCore::ApiCore(ExchangeSettings config, CoreClocks clocks, std::shared_ptr<HttpClient> http)
    : m_config(std::move(config))
    , m_http(std::move(http))
    , m_clocks(std::move(clocks))
{
}

Result<std::shared_ptr<ApiCore>> ApiCore::create(ExchangeSettings config, CoreClocks clocks)
{
    auto http = HttpClient::create({});
    if (!http)
        return fail(http.error());
    return std::shared_ptr<ApiCore>(new ApiCore(std::move(config), std::move(clocks), std::move(*http)));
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

uint64_t ApiCore::config_version() const
{
    std::shared_lock lock(m_config_lock);
    return m_config_version;
}

bool ApiCore::change_config(std::function<bool(ExchangeSettings&)> const& change)
{
    std::unique_lock lock(m_config_lock);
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
    ExchangeSettings replaced;
    {
        std::unique_lock lock(m_config_lock);
        replaced = std::exchange(m_config, std::move(config));
        replaced_http = std::exchange(m_http, std::move(http));
        ++m_config_version;
    }
    // The old client's transport thread is joined outside the lock.
    return replaced;
}

void ApiCore::replace_http_client(std::shared_ptr<HttpClient> http)
{
    std::unique_lock lock(m_config_lock);
    std::swap(m_http, http);
    ++m_config_version;
    lock.unlock();
}

void ApiCore::publish_signing_key(std::optional<DeviceSigningKey> key)
{
    std::lock_guard lock(m_published_mutex);
    m_published = std::move(key);
    ++m_publications;
}

std::optional<DeviceSigningKey> ApiCore::published_signing_key() const
{
    std::lock_guard lock(m_published_mutex);
    return m_published;
}

size_t ApiCore::signing_key_publications() const
{
    std::lock_guard lock(m_published_mutex);
    return m_publications;
}

void ApiCore::forget_device_key()
{
    SignerHandle removed;
    {
        std::lock_guard lock(m_signer_lock);
        removed = std::move(m_signer);
    }
    publish_signing_key(std::nullopt);
}

}
