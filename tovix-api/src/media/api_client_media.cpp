// ApiClient::media(): the media path of a client, made on first use.

#include "tovix-api/src/client/api_client.h"
#include "tovix-api/src/media/media_client.h"

namespace tovix::api {

ApiResult<std::shared_ptr<MediaClient>> ApiClient::media() const
{
    ExchangeSettings const config = m_core->config();
    std::lock_guard lock(m_locale->parts_mutex);
    if (!m_locale->media) {
        MediaClient::Options options;
        options.timeouts = MediaTimeouts {
            m_locale->timeouts.request_timeout,
            m_locale->timeouts.media_head_timeout,
            m_locale->timeouts.media_body_timeout,
        };
        auto made = MediaClient::create(m_core->runtime().clock(), std::move(options), config.user_agent, config.device);
        if (!made)
            return std::unexpected(ApiError::http(made.error().message()));
        m_locale->media = std::move(*made);
        m_locale->media_built_at_reset = m_locale->http_resets;
        return m_locale->media;
    }
    // A replaced device description reaches media requests too, and a reset
    // of the HTTP clients gives them a new HTTP client (the host liveness
    // registry stays).
    auto current = m_locale->media->config();
    bool const reset = m_locale->media_built_at_reset != m_locale->http_resets;
    if (reset || current->user_agent != config.user_agent || current->device != config.device) {
        if (auto replaced = m_locale->media->replace_identity(config.user_agent, config.device); !replaced)
            return std::unexpected(ApiError::http(replaced.error().message()));
        m_locale->media_built_at_reset = m_locale->http_resets;
    }
    return m_locale->media;
}

}
