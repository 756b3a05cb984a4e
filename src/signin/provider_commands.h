#pragma once

// The commands that finish a browser sign-in: "google_sign_in_available",
// "google_sign_in" and "google_create_account" (for both providers; the two
// sign-in commands take the provider from the pending attempt).

#include "runtime/task.h"
#include "src/lib/command_registry.h"
#include "src/signin/google_auth.h"
#include "src/state/app_error.h"
#include "tovix-api/src/client/api_client.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tovix::signin {

// What these commands need of the session layer.
class ProviderSessionHost {
public:
    virtual ~ProviderSessionHost() = default;
    // The installed client, or none.
    virtual std::optional<api::ApiClient> client() = 0;
    // The client's error as the page sees it (the session state decides
    // what an auth error means).
    virtual AppError to_app_error(api::ApiError const&, api::ApiClient const&) = 0;
    // Removes the stored device signing key of the account; failures ignored.
    virtual Task<void> delete_signing_key(std::string profile_id) = 0;
    // Writes the client's session, device information and saved account;
    // failures are logged there, never answered.
    virtual Task<void> persist_current_session(api::ApiClient) = 0;
    // The sign-in answer {"profileId", "restriction"} for the new session.
    virtual nlohmann::ordered_json login_result(api::ApiClient const&, api::LoginResult const&) = 0;
};

struct ProviderAccountArgs {
    std::string code;
    std::int64_t birthday_ms { 0 };
    std::optional<std::string> push_token;
    std::optional<std::string> invite_code;
};

Task<Result<nlohmann::ordered_json, AppError>> google_sign_in_available(ProviderSessionHost&, std::optional<std::string> provider);
Task<Result<nlohmann::ordered_json, AppError>> google_sign_in(ProviderSessionHost&, GoogleAuth&, std::string code);
Task<Result<nlohmann::ordered_json, AppError>> google_create_account(ProviderSessionHost&, GoogleAuth&, ProviderAccountArgs);

// Registers the three (asynchronous); answers the names the registry refused.
std::vector<std::string> add_provider_sign_in_commands(CommandRegistry&, std::shared_ptr<GoogleAuth>, std::shared_ptr<ProviderSessionHost>);

}
