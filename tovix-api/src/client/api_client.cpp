#include "tovix-api/src/client/api_client.h"

#include "tovix-api/src/auth/headers.h"
#include "tovix-api/src/client/addresses.h"
#include "tovix-api/src/request/send_pipeline.h"

// GCC 12 pairs Asio's coroutine-frame operator new and delete wrongly when it
// inlines one task into another in the same file, and warns about a mismatch
// that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tovix::api {

namespace {

ApiResult<std::shared_ptr<HttpClient>> build_http_client()
{
    auto http = HttpClient::create({});
    if (!http)
        return std::unexpected(ApiError::http(http.error().message()));
    return std::shared_ptr<HttpClient>(std::move(*http));
}

ExchangeSettings settings_for(DeviceInfo device, ClientTimeouts const& timeouts, std::string base_url)
{
    ExchangeSettings settings;
    settings.base_url = std::move(base_url);
    settings.user_agent = build_user_agent(client_identity(), device);
    settings.device = std::move(device);
    // A REST request sets its own 35 s limit; the client-wide 30 s one is for requests that set none.
    settings.body_request_timeout = timeouts.body_request_timeout;
    settings.upload_watch = WatchTimeouts { timeouts.request_timeout, timeouts.stall_window };
    return settings;
}

}

ApiClient::ApiClient(std::shared_ptr<ApiCore> core, std::shared_ptr<AuthState> auth, std::shared_ptr<Shared> shared)
    : m_core(std::move(core))
    , m_auth(std::move(auth))
    , m_locale(std::move(shared))
{
}

ApiResult<ApiClient> api_client_new(RuntimeHandle runtime, DeviceInfo device, std::optional<StoredSession> session, ClientTimeouts timeouts, std::string base_url)
{
    auto core = ApiCore::create(std::move(runtime), settings_for(std::move(device), timeouts, std::move(base_url)));
    if (!core)
        return std::unexpected(ApiError::http(core.error().message()));
    auto shared = std::make_shared<ApiClient::Shared>();
    shared->timeouts = timeouts;
    return ApiClient(std::move(*core), std::make_shared<AuthState>(std::move(session)), std::move(shared));
}

DeviceInfo ApiClient::device_info() const
{
    return m_core->config().device;
}

ApiResult<> ApiClient::set_locale(std::string locale, std::string accept_language)
{
    if (!check_header_value(locale) || !check_header_value(accept_language))
        return std::unexpected(ApiError::invalid_request("invalid locale header: failed to parse header value"));
    {
        std::lock_guard lock(m_locale->mutex);
        m_locale->locale = LocaleOverride { locale, accept_language };
    }
    m_core->change_config([&](ExchangeSettings& config) {
        if (config.device.locale == locale && config.device.accept_language == accept_language)
            return false;
        config.device.locale = locale;
        config.device.accept_language = accept_language;
        return true;
    });
    return {};
}

ApiResult<> ApiClient::reset_http_client()
{
    auto http = build_http_client();
    if (!http)
        return std::unexpected(http.error());
    m_core->replace_http_client(std::move(*http));
    // The media client lives in its own library; it is rebuilt on its next use.
    std::lock_guard lock(m_locale->parts_mutex);
    ++m_locale->http_resets;
    return {};
}

Task<ApiResult<DeviceInfo>> ApiClient::replace_device_info(DeviceInfo device)
{
    {
        std::lock_guard lock(m_locale->mutex);
        if (m_locale->locale) {
            device.locale = m_locale->locale->locale;
            device.accept_language = m_locale->locale->accept_language;
        }
    }
    auto http = build_http_client();
    if (!http)
        co_return std::unexpected(http.error());
    // The copies keep the core and the settings alive while this task waits.
    auto core = m_core;
    auto replaced = core->install_config(settings_for(std::move(device), m_locale->timeouts, core->config().base_url), std::move(*http));
    co_await core->forget_device_key();
    co_return replaced.device;
}

Task<ApiResult<LoginResult>> ApiClient::refresh_now()
{
    // Two renewals never overlap: with rotating refresh tokens the second
    // would spend a token the first already replaced, and sign the user out.
    auto core = m_core;
    auto auth = m_auth;
    auto refresh = co_await auth->refresh_lock().lock();
    if (!refresh)
        co_return std::unexpected(ApiError::http(refresh.error().message()));
    co_return co_await refresh_session(*core, *auth);
}

}

namespace tovix::api {

Task<void> ApiClient::sign_out()
{
    auto core = m_core;
    m_auth->clear_session();
    co_await core->forget_device_key();
}

Task<bool> ApiClient::restore_signing_key(DeviceSigningKey stored)
{
    auto core = m_core;
    auto signer = signer_from_stored_key(stored);
    if (!signer)
        co_return false;
    auto slot = co_await core->signer_lock().lock();
    if (!slot)
        co_return false;
    core->signer_locked() = std::move(signer);
    co_return true;
}

}
