#pragma once

// Beginning and cancelling a sign-in in the system browser: the commands
// "google_sign_in_begin" and "google_sign_in_cancel" (for both providers).

#include "runtime/result.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "src/lib/command_registry.h"
#include "src/signin/google_auth.h"
#include "src/signin/redirect_request.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tovix::signin {

// What the sign-in commands need of the rest of the program.
class SignInHost {
public:
    virtual ~SignInHost() = default;
    // The service's API origin, without a trailing "/".
    virtual std::string api_origin() const = 0;
    // The language tag of the API locale, when one was set.
    virtual std::optional<std::string> api_language_tag() const = 0;
    // Opens `url` with the desktop's default handler; the error text on failure.
    virtual Task<Result<void, std::string>> open_in_browser(std::string url) = 0;
    // An event to every page; the payload's member order is kept.
    virtual void emit(std::string const& event, nlohmann::ordered_json payload) = 0;
};

struct SignInServices {
    RuntimeHandle runtime;
    std::shared_ptr<GoogleAuth> auth;
    std::shared_ptr<SignInHost> host;
};

Task<Result<nlohmann::json, AppError>> google_sign_in_begin(SignInServices services, std::optional<std::string> provider);
Result<nlohmann::json, AppError> google_sign_in_cancel(GoogleAuth& auth);

// Sends "auth:google" when the attempt the callback belongs to is still
// pending; the attempt itself stays, its verifier is needed to finish.
void emit_google_result(GoogleAuth const& auth, SignInHost& host, SignInCallback const& callback);

// Registers both commands.
void add_sign_in_commands(CommandRegistry& registry, SignInServices services);

}
