/*
 * Maps providers to and from their text and builds the start URL, where the same text becomes a
 * path segment.
 */
#include "src/signin/sign_in_provider.h"

#include <algorithm>

namespace tovix::signin {

std::string_view provider_text(SignInProvider provider)
{
    // Anything but Apple yields "google", so a new enumerator needs its own branch here and in
    // `parse_provider`.
    return provider == SignInProvider::Apple ? "apple" : "google";
}

Result<SignInProvider, AppError> parse_provider(std::optional<std::string> const& text)
{
    if (!text || *text == "google")
        return SignInProvider::Google;
    if (*text == "apple")
        return SignInProvider::Apple;
    return fail(AppError::api({ .status = 400, .code = "validation_failed", .message = "unknown sign-in provider " + *text }));
}

AppError no_pending_sign_in_error()
{
    return AppError::api({ .status = 400, .code = "invalid_credentials", .message = "No sign-in with Google or Apple under way" });
}

namespace {

bool is_plain_language_tag(std::string_view tag)
{
    return !tag.empty() && std::ranges::all_of(tag, [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

}

std::string provider_start_url(std::string_view api_origin, SignInProvider provider, std::string_view challenge, std::optional<std::uint16_t> port, std::optional<std::string> const& language_tag)
{
    std::string url(api_origin);
    url += "/api/v1/auth/";
    url += provider_text(provider);
    url += "/start?challenge=";
    url += challenge;
    // The port is absent when no listener could be opened. Port 5000 gives
    // "&return=loopback&port=5000".
    if (port)
        url += "&return=loopback&port=" + std::to_string(*port);
    else
        url += "&return=app";
    // An unsuitable tag, such as "en_US" with its underscore or an empty one, is left out and does
    // not fail the sign-in.
    if (language_tag && is_plain_language_tag(*language_tag))
        url += "&lang=" + *language_tag;
    return url;
}

}
