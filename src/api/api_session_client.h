#pragma once

// The session layer's view of one installed ApiClient.

#include "src/api/session_host.h"
#include "tovix-api/src/client/api_client.h"

#include <atomic>

namespace tovix::session {

class ApiSessionClient final : public SessionClient {
public:
    explicit ApiSessionClient(api::ApiClient client)
        : m_client(std::move(client))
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
    bool retired() const override { return m_retired.load(); }
    void retire() { m_retired.store(true); }

private:
    api::ApiClient m_client;
    std::atomic<bool> m_retired { false };
};

}
