#include "tovix-api/src/client/api_core.h"

namespace tovix::api {

ApiCore::ApiCore(ExchangeSettings config, CoreClocks clocks, std::unique_ptr<HttpClient> http)
    : m_config(std::move(config))
    , m_clocks(std::move(clocks))
    , m_http(std::move(http))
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
