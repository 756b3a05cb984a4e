#pragma once

// The identity providers a member can sign in with in the system browser,
// and the page in the service where such a sign-in starts.

#include "runtime/result.h"
#include "src/state/app_error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::signin {

enum class SignInProvider {
    Google,
    Apple,
};

// "google" or "apple".
std::string_view provider_text(SignInProvider);

// Absent (left out or null) means Google; any text but "google" and "apple"
// (compared exactly) is a validation error naming it.
[[nodiscard]] Result<SignInProvider, AppError> parse_provider(std::optional<std::string> const& text);

// The answer of the finishing commands when no browser sign-in was begun.
AppError no_pending_sign_in_error();

// Where the browser goes to start signing in. With a loopback port the
// service sends the browser back to our listener; the language tag is only
// added when it is plain letters, digits and "-". Nothing is escaped: each
// piece is URL-safe by construction or by that check.
std::string provider_start_url(std::string_view api_origin, SignInProvider, std::string_view challenge, std::optional<std::uint16_t> port, std::optional<std::string> const& language_tag);

}
