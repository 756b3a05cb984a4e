#pragma once

// The session layer's view of one ApiClient.

#include "src/api/session_host.h"
#include "src/api/session_services.h"
#include "tovix-api/src/client/api_client.h"

namespace tovix::session {

class ApiSessionClient final : public SessionClient {
public:
    // `app` says which client is installed: only that one may persist.
    ApiSessionClient(api::ApiClient client, SessionAppState& app)
        : m_client(std::move(client))
        , m_app(app)
    {
    }

    api::ApiClient const& api() const { return m_client; }

    std::optional<storage::StoredSession> current_session() const override { return m_client.auth().session(); }
    storage::DeviceInfo current_device_info() const override { return m_client.device_info(); }
    void replace_session_email(std::string email) override { m_client.auth().replace_session_email(std::move(email)); }
    bool active() const override { return m_client.is_active(); }
    Result<SignInOutcome, AppError> refresh_now() override;
    Result<std::optional<std::string>, AppError> session_profile_id() override;
    bool install_signing_key(storage::DeviceSigningKey const&) override;
    // Every copy of a replaced client is retired, whoever holds it: the
    // replacement installs the next client under the records lock that the
    // persistence reads this in.
    bool retired() const override;

private:
    api::ApiClient m_client;
    SessionAppState& m_app;
};

}
