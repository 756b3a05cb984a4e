/*
 * Carries out the service calls of a browser sign-in and installs the session they bring. Sign-in
 * and registration both note the session generation, post without a session, and pass the answer
 * to install_answer, which stores the session only if that generation still holds. Sign-in has one
 * more outcome, AccountRequired, which leaves the current session alone. The "/config" fetch is
 * separate and touches no session.
 */
#include "src/signin/provider_exchange.h"

#include "tovix-api/src/auth/session_records.h"
#include "tovix-api/src/client/addresses.h"
#include "tovix-api/src/request/send_pipeline.h"

namespace tovix::signin {

namespace {

// The suffix is empty for signing in and "/register" for creating an account.
std::string provider_path(SignInProvider provider, std::string_view suffix)
{
    return api::api_path("/auth/" + std::string(provider_text(provider)) + std::string(suffix));
}

// No session handle: no access token, no renewal, no second attempt.
Task<api::ApiResult<api::RestResponse>> post_without_session(api::ApiClient const& client, std::string path, std::string body)
{
    api::PreparedRequest request { {}, api::RequestBody::json(std::move(body)), "POST", std::move(path), api::DeviceInfoRequirement::Real };
    co_return co_await api::send_prepared(client.core(), request, nullptr);
}

api::ApiResult<api::LoginResult> install_answer(api::ApiClient const& client, std::uint64_t version, api::RestResponse const& answer)
{
    auto decoded = api::decode_google_session(answer.status, answer.body);
    if (!decoded)
        return std::unexpected(decoded.error());
    // The generation is compared as part of storing. If it has moved on, the new session is
    // dropped and the caller gets session_cleared, even though the service accepted the request.
    if (!client.auth().store_session_if_current(std::move(decoded->session), version))
        return std::unexpected(api::ApiError::session_cleared());
    return std::move(decoded->login);
}

}

namespace {

api::ApiResult<ProviderSignInResult> sign_in_result(api::ApiClient const& client, std::uint64_t version, api::ApiResult<api::RestResponse> answer)
{
    if (!answer)
        return std::unexpected(answer.error());
    // Looked for before the answer is decoded as a session, so that an unknown identity comes out
    // as a result and not as an error.
    if (auto email = account_required_email(answer->status, answer->body))
        return AccountRequired { std::move(*email) };
    auto login = install_answer(client, version, *answer);
    if (!login)
        return std::unexpected(login.error());
    return std::move(*login);
}

}

Task<api::ApiResult<ProviderSignInResult>> provider_sign_in(api::ApiClient client, SignInProvider provider, std::string code, std::string verifier)
{
    // Must be read before the await: read afterwards, it would already include a sign-out made
    // during the request, and the check in install_answer would pass.
    auto version = client.auth().session_generation();
    auto answer = co_await post_without_session(client, provider_path(provider, ""), provider_code_body(code, verifier));
    co_return sign_in_result(client, version, std::move(answer));
}

Task<api::ApiResult<api::LoginResult>> provider_register(api::ApiClient client, SignInProvider provider, ProviderRegistration body)
{
    auto version = client.auth().session_generation();
    auto answer = co_await post_without_session(client, provider_path(provider, "/register"), provider_register_body(body));
    if (!answer)
        co_return std::unexpected(answer.error());
    co_return install_answer(client, version, *answer);
}

Task<std::optional<PublicConfig>> fetch_public_config(api::ApiClient client)
{
    api::PreparedRequest request { {}, api::RequestBody::none(), "GET", api::api_path("/config"), api::DeviceInfoRequirement::Anonymous };
    auto answer = co_await api::send_prepared(client.core(), request, nullptr);
    // A failed request, a status outside 200 to 299 and an unreadable body all end as none, so
    // callers can't tell them apart.
    if (!answer || answer->status < 200 || answer->status > 299)
        co_return std::nullopt;
    auto config = decode_public_config(answer->body);
    if (!config)
        co_return std::nullopt;
    co_return std::move(*config);
}

}
