#pragma once

// The handle the rest of the program talks to the service through. Copies are
// cheap and share everything: the client core, the session holder and the
// locale chosen with set_locale. The calls that wait are tasks on the runtime
// the client was made with.

#include "tovix-api/src/auth/auth_state.h"
#include "tovix-api/src/client/addresses.h"
#include "tovix-api/src/client/api_core.h"
#include "tovix-api/src/request/api_request.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tovix::api {

class MediaClient;
class WsClient;

struct ClientTimeouts {
    std::chrono::milliseconds request_timeout { std::chrono::seconds(30) };
    std::chrono::milliseconds body_request_timeout { std::chrono::seconds(120) };
    std::chrono::milliseconds stall_window { std::chrono::seconds(30) };
    std::chrono::milliseconds media_head_timeout { std::chrono::seconds(20) };
    std::chrono::milliseconds media_body_timeout { std::chrono::seconds(120) };
};

class ApiClient {
public:
    ApiCore& core() const { return *m_core; }
    AuthState& auth() const { return *m_auth; }
    ClientTimeouts const& timeouts() const { return m_locale->timeouts; }

    DeviceInfo device_info() const;
    // Both values must be valid header values; a locale chosen here also
    // survives a later replace_device_info.
    ApiResult<> set_locale(std::string locale, std::string accept_language);
    // New HTTP clients (REST and media) for the same device description.
    ApiResult<> reset_http_client();
    // Installs a new description (with the locale of set_locale, if any) and
    // forgets the device key; returns the description in use before.
    Task<ApiResult<DeviceInfo>> replace_device_info(DeviceInfo);
    // Renews the session now. Waits for a renewal already under way, so two
    // never send the same refresh token.
    Task<ApiResult<LoginResult>> refresh_now();

    // A request on this client (new_api_request).
    ApiRequest request(std::string method, std::string path) const { return ApiRequest(m_core, m_auth, std::move(method), std::move(path)); }

    // Clears the session and forgets the device key.
    Task<void> sign_out();
    // Puts a stored device key back into the slot (waiting for a registration
    // under way); false when the stored text is not a valid key.
    Task<bool> restore_signing_key(DeviceSigningKey);

    void set_active(bool active) { m_auth->set_activity(active); }
    bool is_active() const { return m_auth->read_activity(); }

    tovix::WatchReceiver<std::optional<StoredSession>> subscribe_session() const { return m_auth->subscribe_session(); }
    tovix::BroadcastReceiver<AuthEvent> subscribe_auth_events() const { return m_auth->subscribe_events(); }
    tovix::WatchReceiver<std::optional<DeviceSigningKey>> subscribe_signing_key() const { return m_core->subscribe_signing_key(); }

    // The real-time channel, shared by every copy (tovix_api_ws).
    WsClient& ws() const;
    // The media path, made on first use and kept in step with the device
    // description (tovix_api_media).
    ApiResult<std::shared_ptr<MediaClient>> media() const;

private:
    friend ApiResult<ApiClient> api_client_new(RuntimeHandle, DeviceInfo, std::optional<StoredSession>, ClientTimeouts, std::string);

    struct LocaleOverride {
        std::string locale;
        std::string accept_language;
    };
    struct Shared {
        ClientTimeouts timeouts;
        std::mutex mutex;
        std::optional<LocaleOverride> locale;
        // Made on first use by ws() and media().
        std::mutex parts_mutex;
        std::shared_ptr<WsClient> ws;
        std::shared_ptr<MediaClient> media;
        // Counts reset_http_client calls; media() rebuilds the media HTTP
        // client when the one in use was built before the last of them.
        uint64_t http_resets { 0 };
        uint64_t media_built_at_reset { 0 };
    };

    ApiClient(std::shared_ptr<ApiCore>, std::shared_ptr<AuthState>, std::shared_ptr<Shared>);

    std::shared_ptr<ApiCore> m_core;
    std::shared_ptr<AuthState> m_auth;
    std::shared_ptr<Shared> m_locale;
};

// Sends nothing on the network. `base_url` is the service origin requests go to.
ApiResult<ApiClient> api_client_new(RuntimeHandle, DeviceInfo, std::optional<StoredSession>, ClientTimeouts = {}, std::string base_url = api_base_url());

}
