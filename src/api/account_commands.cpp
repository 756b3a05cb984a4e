#include "src/api/account_commands.h"

#include "src/api/account_records.h"
#include "src/api/api_session_client.h"
#include "src/api/client_errors.h"
#include "src/api/client_wait.h"
#include "src/api/restriction_payload.h"
#include "src/api/session_commands.h"
#include "src/state/app_error_from_api.h"
#include "src/storage/storage.h"
#include "tovix-api/src/client/addresses.h"
#include "tovix-api/src/client/device_info.h"
#include "tovix-api/src/request/send_pipeline.h"
#include "tovix-api/src/rest/text.h"

#include <fmt/format.h>

namespace tovix::session {

namespace {

AppError storage_error(Error const& error) { return AppError::auth(error.message()); }

// The client's result with its error as the page sees it.
template<typename T>
Result<T, AppError> with_app_error(api::ApiClient const& client, api::ApiResult<T> done)
{
    if (!done)
        return fail(to_app_error(done.error(), client));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*done);
}

// Waits for the client's work; its error as the page sees it.
template<typename T>
Result<T, AppError> await_client(api::ApiClient const& client, Task<api::ApiResult<T>> work)
{
    return with_app_error(client, wait_for(client, std::move(work)));
}

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

std::string trimmed(std::string_view text) { return std::string(api::trim_unicode(text)); }

api::PreparedRequest json_request(std::string method, std::string path, std::string body)
{
    return { {}, api::RequestBody::json(std::move(body)), std::move(method), std::move(path), api::DeviceInfoRequirement::Real };
}

api::PreparedRequest bodiless_request(std::string method, std::string path)
{
    return { {}, api::RequestBody::none(), std::move(method), std::move(path), api::DeviceInfoRequirement::Real };
}

// A request body this layer writes cannot fail to build; if it ever did, the
// client would call it an invalid request.
Result<std::string, api::ApiError> body_of(Result<std::string> written)
{
    if (!written)
        return fail(api::ApiError::invalid_request(written.error().message()));
    return std::move(*written);
}

// Sends without the session: no access token, no renewal, no resend. Only
// 2xx succeeds; other statuses become the client's error.
Result<api::RestResponse, api::ApiError> send_without_session(api::ApiClient const& client, api::PreparedRequest const& request)
{
    auto answer = TRY(wait_for(client, api::send_prepared(client.core(), request, nullptr)));
    if (!is_success(answer.status))
        return fail(api::map_error_response(answer.body, answer.status));
    return answer;
}

// POSTs a body this layer wrote to the service's `endpoint`, without the session.
Result<api::RestResponse, api::ApiError> post_without_session(api::ApiClient const& client, std::string_view endpoint, Result<std::string> body)
{
    auto bytes = TRY(body_of(std::move(body)));
    return send_without_session(client, json_request("POST", api::api_path(endpoint), std::move(bytes)));
}

// Sends with the session (renewed and resent as the client does). A failed
// exchange is the client's error as the page sees it; a status other than
// 2xx is the service's error as it answered it.
Result<api::RestResponse, AppError> send_with_session(api::ApiClient& client, api::PreparedRequest const& request)
{
    auto answer = TRY(await_client(client, api::send_prepared(client.core(), request, &client.auth())));
    if (!is_success(answer.status))
        return fail(app_error_from_api(api::map_error_response(answer.body, answer.status)));
    return answer;
}

Result<api::DecodedSession, api::ApiError> session_from_answer(api::RestResponse const& answer, std::string_view email)
{
    auto response = api::read_session_response(answer.body);
    if (!response)
        return fail(api::ApiError::http(response.error()));
    auto decoded = api::decode_session_claims(std::move(*response), email);
    if (!decoded)
        return fail(decoded.error());
    return std::move(*decoded);
}

// The sign-in exchange of login and create_account: the new session is
// stored only if no sign-out or other sign-in happened meanwhile.
Result<SignInOutcome, api::ApiError> sign_in_exchange(api::ApiClient const& client, std::string_view endpoint, Result<std::string> body, std::string_view email)
{
    auto generation = client.auth().session_generation();
    auto answer = TRY(post_without_session(client, endpoint, std::move(body)));
    auto decoded = TRY(session_from_answer(answer, email));
    if (!client.auth().store_session_if_current(std::move(decoded.session), generation))
        return fail(api::ApiError::session_cleared());
    return SignInOutcome { std::move(decoded.login.restriction), std::move(decoded.login.profile_id) };
}

nlohmann::ordered_json login_answer(api::ApiClient const& client, SignInOutcome const& outcome)
{
    ApiSessionClient session_client(client);
    return serialize_login_result(build_login_result(session_client, outcome));
}

Result<void, AppError> fresh_device_identity(api::ApiClient& client)
{
    if (auto replaced = wait_for(client, client.replace_device_info(api::default_device_info())); !replaced)
        return fail(app_error_from_api(replaced.error()));
    return {};
}

bool needs_renewal(std::optional<storage::StoredSession> const& session, uint64_t now)
{
    return !session->token || session->token->expires_at < now + 60;
}

JsonAnswer renewal_answer(api::ApiClient& client, api::ApiResult<api::LoginResult> renewed)
{
    if (!renewed) {
        if (renewed.error().kind() == api::ApiError::Kind::Unauthorized)
            return fail(AppError::plain(AppError::Kind::TokenExpired));
        return fail(to_app_error(renewed.error(), client));
    }
    return login_answer(client, SignInOutcome { std::move(renewed->restriction), std::move(renewed->profile_id) });
}

// The account requests the page only needs to see succeed.
JsonAnswer account_request(api::ApiClient const& client, std::string_view endpoint, Result<std::string> body)
{
    TRY(with_app_error(client, post_without_session(client, endpoint, std::move(body))));
    return nullptr;
}

// Changes the password under the client's refresh lock, so no renewal runs
// meanwhile, and stores the session the service answers with.
Result<void, api::ApiError> password_exchange(api::ApiClient const& client, std::string const& current_password, std::string const& new_password)
{
    auto& auth = client.auth();
    auto refresh = auth.refresh_lock().lock_blocking();
    if (!refresh)
        return fail(api::ApiError::http(refresh.error().message()));
    auto session = auth.session();
    if (!session || !session->token)
        return fail(api::ApiError::auth("not signed in"));
    auto generation = auth.session_generation();
    nlohmann::json body { { "currentPassword", current_password }, { "newPassword", new_password } };
    auto request = json_request("PUT", api::api_path("/me/password"), body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    auto answer = TRY(wait_for(client, api::send_request(client.core(), request, session->token->session_id)));
    auto checked = TRY(api::check_blocked(answer.status, std::move(answer.body)));
    if (!is_success(checked.status))
        return fail(api::map_error_response(checked.body, checked.status));
    auto decoded = TRY(session_from_answer({ checked.status, std::move(checked.body) }, session->credentials.email));
    if (!auth.store_session_if_current(std::move(decoded.session), generation))
        return fail(api::ApiError::session_cleared());
    return {};
}

// The service's registration mode as it names it.
Result<std::string, api::ApiError> public_registration_mode(api::ApiClient const& client)
{
    api::PreparedRequest request { {}, api::RequestBody::none(), "GET", api::api_path("/config"), api::DeviceInfoRequirement::Anonymous };
    auto answer = TRY(send_without_session(client, request));
    auto config = nlohmann::json::parse(answer.body, nullptr, false);
    if (config.is_discarded() || !config.is_object())
        return fail(api::ApiError::http("invalid type: expected struct PublicConfig"));
    auto registration = config.find("registration");
    if (registration == config.end() || !registration->is_object())
        return fail(api::ApiError::http("missing field `registration`"));
    auto found = registration->find("mode");
    if (found == registration->end() || !found->is_string())
        return fail(api::ApiError::http("missing field `mode`"));
    return found->get<std::string>();
}

}

JsonAnswer refresh_token(SessionServices& services)
{
    auto client = TRY(installed_client(services.app()));
    auto renewed = wait_for(client, client.refresh_now());
    if (!renewed && renewed.error().kind() == api::ApiError::Kind::Banned) {
        client.auth().clear_session();
        wait_for(client, client.core().forget_device_key());
    }
    return renewal_answer(client, std::move(renewed));
}

JsonAnswer websocket_token(SessionServices& services)
{
    auto client = TRY(installed_client(services.app()));
    auto session = client.auth().session();
    if (!session)
        return nullptr;
    if (needs_renewal(session, services.host().clock().unix_now())) {
        auto renewed = wait_for(client, client.refresh_now());
        if (!renewed && renewed.error().kind() == api::ApiError::Kind::Unauthorized)
            return fail(AppError::plain(AppError::Kind::TokenExpired));
    }
    session = client.auth().session();
    if (!session || !session->token)
        return nullptr;
    return session->token->session_id;
}

JsonAnswer accept_ban_agreement(SessionServices& services)
{
    auto client = TRY(installed_client(services.app()));
    TRY(send_with_session(client, bodiless_request("PUT", "/api/v1/me/ban/agreement")));
    return renewal_answer(client, wait_for(client, client.refresh_now()));
}

JsonAnswer change_password(SessionServices& services, std::string const& current_password, std::string const& new_password)
{
    auto client = TRY(installed_client(services.app()));
    TRY(await_client(client, api::refresh_if_expiring(client.core(), client.auth())));
    TRY(with_app_error(client, password_exchange(client, current_password, new_password)));
    persist_current_session(ApiSessionClient(client));
    return nullptr;
}

JsonAnswer confirm_email(SessionServices& services, std::string_view email, std::string_view code)
{
    auto client = TRY(installed_client(services.app()));
    return account_request(client, "/auth/email/confirm", email_code_request_body({ trimmed(email), trimmed(code) }));
}

JsonAnswer forgot_password(SessionServices& services, std::string_view email)
{
    auto client = TRY(installed_client(services.app()));
    TRY(fresh_device_identity(client));
    return account_request(client, "/auth/password/forgot", email_request_body({ trimmed(email) }));
}

JsonAnswer reset_password(SessionServices& services, std::string_view email, std::string_view code, std::string const& password)
{
    auto client = TRY(installed_client(services.app()));
    TRY(fresh_device_identity(client));
    return account_request(client, "/auth/password/reset", password_reset_request_body({ trimmed(email), trimmed(code), password }));
}

JsonAnswer submit_ban_appeal(SessionServices& services, std::string_view email, std::string const& password, std::string_view description)
{
    auto client = TRY(installed_client(services.app()));
    auto body = ban_appeal_request_body({ trimmed(email), password, trimmed(description) });
    auto answer = TRY(with_app_error(client, post_without_session(client, "/auth/ban-appeal", std::move(body))));
    auto appeal = read_ban_appeal_response(answer.status, answer.body);
    if (!appeal)
        return fail(to_app_error(api::ApiError::http(appeal.error().message), client));
    return appeal->status;
}

JsonAnswer list_saved_accounts()
{
    auto list = storage::read_account_index_sorted();
    if (!list)
        return fail(storage_error(list.error()));
    auto answer = nlohmann::ordered_json::array();
    for (auto const& meta : *list)
        answer.push_back(nlohmann::ordered_json { { "profileId", meta.profile_id }, { "email", meta.email }, { "lastUsedAt", meta.last_used_at } });
    return answer;
}

JsonAnswer switch_account(SessionServices& services, std::string const& profile_id)
{
    auto saved = storage::read_saved_account(profile_id);
    if (!saved)
        return fail(storage_error(saved.error()));
    if (!*saved)
        return fail(AppError::auth("No saved session for this account"));
    auto account = std::move(**saved);
    LoginResult result { account.session.credentials.profile_id.value_or(profile_id), current_restriction(account.session) };
    if (auto written = storage::write_session(account.session); !written)
        return fail(storage_error(written.error()));
    (void)storage::write_device_info(account.device);
    TRY(services.host().start_session_watchers(account.device, account.session));
    return serialize_login_result(result);
}

JsonAnswer remove_saved_account(SessionServices& services, std::string const& profile_id)
{
    auto saved = storage::read_saved_account(profile_id);
    std::optional<std::string> refresh_token;
    if (saved && *saved)
        refresh_token = (*saved)->session.credentials.auth_token;
    if (auto deleted = storage::delete_saved_account(profile_id); !deleted)
        return fail(storage_error(deleted.error()));
    auto client = services.app().client();
    if (refresh_token && client) {
        services.host().spawn_detached([client = std::move(*client), token = std::move(*refresh_token)]() mutable {
            end_removed_account_session(std::move(client), std::move(token));
        });
    }
    return nullptr;
}

void end_removed_account_session(api::ApiClient client, std::string refresh_token)
{
    auto sent = post_without_session(client, "/auth/logout", logout_request_body({ std::move(refresh_token) }));
    if (!sent)
        fmt::print(stderr, "[auth] ending the removed account's session failed: {}\n", sent.error().display());
}

JsonAnswer login(SessionServices& services, std::string const& email, std::string const& password, bool keep_device)
{
    auto client = TRY(installed_client(services.app()));
    if (!keep_device)
        TRY(fresh_device_identity(client));
    auto body = login_request_body({ email, password, std::nullopt });
    auto signed_in = TRY(with_app_error(client, sign_in_exchange(client, "/auth/login", std::move(body), email)));
    storage::delete_signing_key(signed_in.profile_id);
    persist_current_session(ApiSessionClient(client));
    return login_answer(client, signed_in);
}

JsonAnswer create_account(SessionServices& services, RegistrationArgs const& args)
{
    auto client = TRY(installed_client(services.app()));
    TRY(fresh_device_identity(client));
    auto birthday = format_birthday(args.birthday_ms);
    if (!birthday)
        return fail(AppError::api({ 400, "validation_failed", "Invalid birthday" }));
    auto email = trimmed(args.email);
    RegisterBody body { email, args.password, *birthday, false, api::optional_trimmed(args.invite_code), api::optional_trimmed(args.push_token) };
    auto signed_in = TRY(with_app_error(client, sign_in_exchange(client, "/auth/register", register_request_body(body), email)));
    persist_current_session(ApiSessionClient(client));
    return login_answer(client, signed_in);
}

JsonAnswer registration_mode(SessionServices& services)
{
    auto client = TRY(installed_client(services.app()));
    auto mode = TRY(with_app_error(client, public_registration_mode(client)));
    if (mode == "invite" || mode == "closed")
        return mode;
    return "open";
}

std::optional<std::string> format_birthday(int64_t milliseconds)
{
    constexpr int64_t half_day = 43'200'000;
    constexpr int64_t day = 86'400'000;
    if (milliseconds > INT64_MAX - half_day)
        return std::nullopt;
    int64_t shifted = milliseconds + half_day;
    int64_t days = shifted / day - (shifted % day < 0 ? 1 : 0);
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t year = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2)
        ++year;
    if (year < -262143 || year > 262142)
        return std::nullopt;
    std::string year_text;
    if (year < 0)
        year_text = fmt::format("-{:04}", -year);
    else if (year > 9999)
        year_text = fmt::format("+{}", year);
    else
        year_text = fmt::format("{:04}", year);
    return fmt::format("{}-{:02}-{:02}", year_text, m, d);
}

PushTarget parse_push_token(std::string_view token)
{
    constexpr std::string_view prefix = "apns:";
    if (token.starts_with(prefix)) {
        auto rest = token.substr(prefix.size());
        auto colon = rest.find(':');
        if (colon != std::string_view::npos) {
            auto service = rest.substr(0, colon) == "sandbox" ? "apns-sandbox" : "apns";
            return { service, std::string(rest.substr(colon + 1)) };
        }
    }
    return { "fcm", std::string(token) };
}

JsonAnswer sync_push_token(SessionServices& services, std::string_view token)
{
    auto text = trimmed(token);
    if (text.empty())
        return fail(AppError::api({ 400, "validation_failed", "Push token is empty" }));
    auto target = parse_push_token(text);
    auto client = TRY(installed_client(services.app()));
    nlohmann::json body { { "service", target.service }, { "token", target.token } };
    TRY(send_with_session(client, json_request("PUT", "/api/v1/me/push-token", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))));
    return nullptr;
}

JsonAnswer revoke_push_token(SessionServices& services, std::string_view token)
{
    if (trimmed(token).empty())
        return nullptr;
    auto client = TRY(installed_client(services.app()));
    TRY(send_with_session(client, bodiless_request("DELETE", "/api/v1/me/push-token")));
    return nullptr;
}

}
