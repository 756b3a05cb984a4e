#pragma once

// Finishing a browser sign-in at the service: the code and the proof-key
// verifier go to the provider's endpoint, without the session. A new session
// is installed only when no sign-out happened while the request was out.

#include "runtime/task.h"
#include "src/signin/provider_records.h"
#include "src/signin/sign_in_provider.h"
#include "tovix-api/src/client/api_client.h"

#include <string>
#include <variant>

namespace tovix::signin {

// The service knows nobody with that provider identity yet.
struct AccountRequired {
    std::string email;
};

using ProviderSignInResult = std::variant<api::LoginResult, AccountRequired>;

Task<api::ApiResult<ProviderSignInResult>> provider_sign_in(api::ApiClient client, SignInProvider, std::string code, std::string verifier);
Task<api::ApiResult<api::LoginResult>> provider_register(api::ApiClient client, SignInProvider, ProviderRegistration body);

// The "/config" answer, or none when it cannot be had or read.
Task<std::optional<PublicConfig>> fetch_public_config(api::ApiClient client);

}
