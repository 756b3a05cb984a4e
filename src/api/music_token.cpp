/*
 * Trades the client id and secret for a short-lived access token with one POST to the accounts
 * origin, then reduces the reply to accessToken and expiresIn. The credentials are checked first
 * and the installed client second, so nothing is sent when either is missing. A transport failure,
 * a status outside 200 to 299 and an unusable body each end the coroutine with an AppError.
 */
#include "src/api/music_token.h"

#include "runtime/base64.h"
#include "tovix-api/src/client/api_client.h"
#include "tovix-api/src/http/http_client.h"
#include "tovix/outside_services.h"

#include <chrono>

namespace tovix::session {

namespace {

constexpr auto s_timeout = std::chrono::seconds(30);
constexpr int64_t s_default_expiry_seconds = 3600;

}

MusicCredentials built_in_music_credentials()
{
    auto outside = build_settings::outside_services();
    return { outside.music_accounts, outside.music_client_id, outside.music_client_secret };
}

Task<Result<nlohmann::ordered_json, AppError>> music_token(SessionServices& services, MusicCredentials credentials)
{
    if (credentials.client_id.empty() || credentials.client_secret.empty() || credentials.accounts_origin.empty())
        co_return fail(AppError::http("Spotify credentials are not configured"));
    auto installed = installed_client(services.app());
    if (!installed)
        co_return fail(std::move(installed).error());
    auto client = std::move(*installed);
    // HTTP Basic encodes id and secret as one string joined by a colon: "ab" and "cd" go out as
    // base64 of "ab:cd".
    auto pair = credentials.client_id + ":" + credentials.client_secret;
    api::HttpRequest request;
    request.method = "POST";
    request.url = credentials.accounts_origin + "/api/token";
    request.headers = {
        { "Authorization", "Basic " + base64_encode({ reinterpret_cast<uint8_t const*>(pair.data()), pair.size() }) },
        { "Content-Type", "application/x-www-form-urlencoded" },
    };
    request.body = "grant_type=client_credentials";
    request.timeout = s_timeout;
    auto exchanging = client.core().http_client()->exchange(std::move(request), client.core().clock());
    auto answer = co_await std::move(exchanging);
    if (!answer)
        co_return fail(AppError::http("Spotify token request failed (" + answer.error().text + ")"));
    if (answer->status < 200 || answer->status > 299)
        co_return fail(AppError::http("Spotify token request failed (" + std::to_string(answer->status) + ")"));
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // fails the check below.
    auto body = nlohmann::json::parse(answer->body, nullptr, false);
    auto token = body.is_object() ? body.find("access_token") : body.end();
    if (!body.is_object() || token == body.end() || !token->is_string() || token->get_ref<std::string const&>().empty())
        co_return fail(AppError::http("Spotify token response had no access_token"));
    int64_t expires = s_default_expiry_seconds;
    // A missing, zero, negative or fractional expires_in leaves the default of 3600, while 1800 is
    // taken as it is.
    if (auto it = body.find("expires_in"); it != body.end() && it->is_number_integer() && it->get<int64_t>() > 0)
        expires = it->get<int64_t>();
    co_return nlohmann::ordered_json { { "accessToken", token->get<std::string>() }, { "expiresIn", expires } };
}

}
