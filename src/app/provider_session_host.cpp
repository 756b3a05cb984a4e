/*
 * Lets the provider sign-in commands finish their work through the session layer. One host object
 * wraps the shared session services and is handed to the command set at registration. Client
 * lookup and result building run directly in the call, while key removal and session saving are
 * awaited as jobs on the blocking pool.
 */
#include "src/app/provider_session_host.h"

#include "src/api/api_session_client.h"
#include "src/api/client_errors.h"
#include "src/api/session_commands.h"
#include "src/signin/provider_commands.h"
#include "src/storage/storage.h"

#include <iostream>

namespace tovix::app {

namespace {

class ProviderSessionHost final : public signin::ProviderSessionHost {
public:
    explicit ProviderSessionHost(std::shared_ptr<session::SessionServices> services)
        : m_services(std::move(services))
    {
    }

    std::optional<api::ApiClient> client() override { return m_services->app().client(); }

    AppError to_app_error(api::ApiError const& error, api::ApiClient const& client) override
    {
        // The qualifier matters: a bare to_app_error would find this member first and call itself.
        return session::to_app_error(error, client);
    }

    // The key store blocks on the kernel: both run on the blocking pool. The
    // jobs are named locals: GCC 12 destroys non-trivial temporaries of a
    // co_await expression twice.
    Task<void> delete_signing_key(std::string profile_id) override
    {
        // The job owns the id, as it runs on another thread.
        auto remove = [profile_id = std::move(profile_id)] { storage::delete_signing_key(profile_id); };
        auto done = co_await m_services->runtime().spawn_blocking(std::move(remove));
        (void)done;
    }

    Task<void> persist_current_session(api::ApiClient client) override
    {
        // The client moves into the job, but the app state is captured by reference and must
        // outlive it.
        auto persist = [client = std::move(client), &app = m_services->app()] { session::persist_current_session(session::ApiSessionClient(client, app)); };
        auto done = co_await m_services->runtime().spawn_blocking(std::move(persist));
        (void)done;
    }

    nlohmann::ordered_json login_result(api::ApiClient const& client, api::LoginResult const& login) override
    {
        // Uses the client passed in, not whichever one client() would return now.
        session::ApiSessionClient session_client(client, m_services->app());
        return session::serialize_login_result(session::build_login_result(session_client, { login.restriction, login.profile_id }));
    }

private:
    std::shared_ptr<session::SessionServices> m_services;
};

}

void add_provider_commands(CommandRegistry& registry, std::shared_ptr<signin::GoogleAuth> auth, std::shared_ptr<session::SessionServices> services)
{
    auto host = std::make_shared<ProviderSessionHost>(std::move(services));
    // A refused name is only logged; start-up continues with the remaining commands.
    for (auto const& refused : signin::add_provider_sign_in_commands(registry, std::move(auth), std::move(host)))
        std::cerr << "command " << refused << " was refused by the command table" << std::endl;
}

}
