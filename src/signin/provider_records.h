#pragma once

// The records of finishing a browser sign-in at the service: which providers
// it offers, the request bodies, the birthday text and the sign-in answer.

#include "runtime/result.h"
#include "src/state/app_error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::signin {

struct SignInProviders {
    bool google { false };
    bool apple { false };
};

struct PublicConfig {
    std::string registration_mode;
    SignInProviders sign_in;
};

// The service's "/config" answer; any fault makes the whole answer unusable.
[[nodiscard]] Result<PublicConfig, std::string> decode_public_config(std::string_view text);

// "YYYY-MM-DD" of the day that holds `milliseconds` + 12 hours (UTC), so
// local midnight anywhere from UTC-12 to UTC+12 gives its own day.
[[nodiscard]] Result<std::string, AppError> format_birthday(std::int64_t milliseconds);

// Request bodies in the service's wire form: compact, keys in byte order.
std::string provider_code_body(std::string_view code, std::string_view verifier);
struct ProviderRegistration {
    std::string code;
    std::string verifier;
    std::string birthday;
    std::optional<std::string> invite_code;
    std::optional<std::string> push_token;
};
std::string provider_register_body(ProviderRegistration const&);

// Reads the service's "no account yet" answer: a 404 whose body is one JSON
// object with "code": "account_required"; gives the e-mail it names ("" when
// none is a string).
std::optional<std::string> account_required_email(std::uint16_t status, std::string_view body);

// The answer of "google_sign_in": {"status": "signedIn", ...the sign-in
// result's members} or {"status": "accountRequired", "email": ...}.
nlohmann::ordered_json signed_in_answer(nlohmann::ordered_json const& login_result);
nlohmann::ordered_json account_required_answer(std::string const& email);

}
