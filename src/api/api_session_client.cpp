/*
 * Runs the session layer's blocking calls on one ApiClient by waiting for the client's tasks, and
 * converts failures with that same client, since its session state decides which error is
 * reported.
 */
#include "src/api/api_session_client.h"

#include "src/api/client_errors.h"
#include "src/api/client_wait.h"
#include "src/state/app_error_from_api.h"

namespace tovix::session {

Result<SignInOutcome, AppError> ApiSessionClient::refresh_now()
{
    auto renewed = wait_for(m_client, m_client.refresh_now());
    if (!renewed)
        return fail(to_app_error(renewed.error(), m_client));
    return SignInOutcome { std::move(renewed->restriction), std::move(renewed->profile_id) };
}

Result<std::optional<std::string>, AppError> ApiSessionClient::session_profile_id()
{
    auto profile_id = m_client.auth().session_profile_id();
    if (!profile_id)
        return fail(to_app_error(profile_id.error(), m_client));
    return *profile_id;
}

bool ApiSessionClient::retired() const
{
    auto installed = m_app.client();
    // Compares the addresses of the auth objects, not the clients themselves; having no installed
    // client also counts as retired.
    return !installed || &installed->auth() != &m_client.auth();
}

bool ApiSessionClient::install_signing_key(storage::DeviceSigningKey const& key)
{
    // The key is published only once the restore has succeeded, so a failed restore publishes
    // nothing.
    if (!wait_for(m_client, m_client.restore_signing_key(key)))
        return false;
    m_client.core().publish_signing_key(key);
    return true;
}

}
