#include "src/api/account_commands.h"

#include "src/api/account_records.h"
#include "src/api/api_session_client.h"
#include "src/api/client_errors.h"
#include "src/api/restriction_payload.h"
#include "src/api/session_commands.h"
#include "src/signin/provider_records.h"
#include "src/state/app_error_from_api.h"
#include "src/storage/storage.h"
#include "tovix-api/src/client/addresses.h"
#include "tovix-api/src/client/device_info.h"
#include "tovix-api/src/request/send_pipeline.h"
#include "tovix-api/src/rest/text.h"

#include <fmt/format.h>

#include <functional>

// GCC 12 pairs Asio's inlined coroutine-frame allocation with the frame's
// sized delete and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tovix::session {

AppError storage_error(Error const& error) { return AppError::auth(error.message()); }

namespace {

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

// Key-store work blocks on the kernel: it runs on the blocking pool, and the
// command's task waits for it without holding a thread.
Task<void> on_blocking_pool(RuntimeHandle runtime, std::function<void()> work)
{
    auto job = runtime.spawn_blocking(std::move(work));
    (void)co_await std::move(job);
}

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

std::string trimmed(std::string_view text) { return std::string(api::trim_unicode(text)); }

// Whether the service is asked for this device's real information is each
// request's own choice: the account requests ask for it, the push-token
// requests leave the demand out.
using DeviceDemand = std::optional<api::DeviceInfoRequirement>;
constexpr DeviceDemand real_device_info = api::DeviceInfoRequirement::Real;
constexpr DeviceDemand no_device_demand = std::nullopt;

api::PreparedRequest json_request(std::string method, std::string path, std::string body, DeviceDemand demand)
{
    return { {}, api::RequestBody::json(std::move(body)), std::move(method), std::move(path), demand };
}

api::PreparedRequest bodiless_request(std::string method, std::string path, DeviceDemand demand)
{
    return { {}, api::RequestBody::none(), std::move(method), std::move(path), demand };
}

// A request body this layer writes cannot fail to build; if it ever did, the
// client would call it an invalid request.
api::ApiResult<std::string> body_of(Result<std::string> written)
{
    if (!written)
        return std::unexpected(api::ApiError::invalid_request(written.error().message()));
    return std::move(*written);
}

// Sends without the session: no access token, no renewal, no resend. Only
// 2xx succeeds; other statuses become the client's error.
Task<api::ApiResult<api::RestResponse>> send_without_session(api::ApiClient client, api::PreparedRequest request)
{
    auto sending = api::send_prepared(client.core(), request, nullptr);
    auto answer = co_await std::move(sending);
    if (!answer)
        co_return std::unexpected(answer.error());
    if (!is_success(answer->status))
        co_return std::unexpected(api::map_error_response(answer->body, answer->status));
    co_return std::move(*answer);
}

// POSTs a body this layer wrote to the service's `endpoint`, without the session.
Task<api::ApiResult<api::RestResponse>> post_without_session(api::ApiClient client, std::string endpoint, Result<std::string> body, DeviceDemand demand)
{
    auto bytes = body_of(std::move(body));
    if (!bytes)
        co_return std::unexpected(bytes.error());
    auto sending = send_without_session(client, json_request("POST", api::api_path(endpoint), std::move(*bytes), demand));
    co_return co_await std::move(sending);
}

// Sends with the session (renewed and resent as the client does). A failed
// exchange is the client's error as the page sees it; a status other than
// 2xx is the service's error as it answered it.
Task<Result<api::RestResponse, AppError>> send_with_session(api::ApiClient client, api::PreparedRequest request)
{
    auto sending = api::send_prepared(client.core(), request, &client.auth());
    auto answer = co_await std::move(sending);
    if (!answer)
        co_return fail(to_app_error(answer.error(), client));
    if (!is_success(answer->status))
        co_return fail(app_error_from_api(api::map_error_response(answer->body, answer->status)));
    co_return std::move(*answer);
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
Task<api::ApiResult<SignInOutcome>> sign_in_exchange(api::ApiClient client, std::string endpoint, Result<std::string> body, std::string email)
{
    auto generation = client.auth().session_generation();
    auto posting = post_without_session(client, std::move(endpoint), std::move(body), real_device_info);
    auto answer = co_await std::move(posting);
    if (!answer)
        co_return std::unexpected(answer.error());
    auto decoded = session_from_answer(*answer, email);
    if (!decoded)
        co_return std::unexpected(decoded.error());
    if (!client.auth().store_session_if_current(std::move(decoded->session), generation))
        co_return std::unexpected(api::ApiError::session_cleared());
    co_return SignInOutcome { std::move(decoded->login.restriction), std::move(decoded->login.profile_id) };
}

nlohmann::ordered_json login_answer(SessionServices& services, api::ApiClient const& client, SignInOutcome const& outcome)
{
    ApiSessionClient session_client(client, services.app());
    return serialize_login_result(build_login_result(session_client, outcome));
}

Task<Result<void, AppError>> fresh_device_identity(api::ApiClient client)
{
    auto replacing = client.replace_device_info(api::default_device_info());
    auto replaced = co_await std::move(replacing);
    if (!replaced)
        co_return fail(app_error_from_api(replaced.error()));
    co_return Result<void, AppError> {};
}

// After a sign-in or a new session: the key store gets it off the workers.
Task<void> persist_on_pool(SessionServices& services, api::ApiClient client)
{
    auto persisting = on_blocking_pool(services.runtime(), [client, &app = services.app()] { persist_current_session(ApiSessionClient(client, app)); });
    co_await std::move(persisting);
}

bool needs_renewal(std::optional<storage::StoredSession> const& session, uint64_t now)
{
    return !session->token || session->token->expires_at < now + 60;
}

JsonAnswer renewal_answer(SessionServices& services, api::ApiClient& client, api::ApiResult<api::LoginResult> renewed)
{
    if (!renewed) {
        if (renewed.error().kind() == api::ApiError::Kind::Unauthorized)
            return fail(AppError::plain(AppError::Kind::TokenExpired));
        return fail(to_app_error(renewed.error(), client));
    }
    return login_answer(services, client, SignInOutcome { std::move(renewed->restriction), std::move(renewed->profile_id) });
}

// The account requests the page only needs to see succeed.
Task<JsonAnswer> account_request(api::ApiClient client, std::string endpoint, Result<std::string> body)
{
    auto posting = post_without_session(client, std::move(endpoint), std::move(body), real_device_info);
    auto sent = co_await std::move(posting);
    if (!sent)
        co_return fail(to_app_error(sent.error(), client));
    co_return nullptr;
}

// Changes the password under the client's refresh lock, so no renewal runs
// meanwhile, and stores the session the service answers with.
Task<api::ApiResult<void>> password_exchange(api::ApiClient client, std::string current_password, std::string new_password)
{
    auto& auth = client.auth();
    auto locking = auth.refresh_lock().lock();
    auto refresh = co_await std::move(locking);
    if (!refresh)
        co_return std::unexpected(api::ApiError::http(refresh.error().message()));
    auto [session, generation] = auth.session_snapshot();
    if (!session || !session->token)
        co_return std::unexpected(api::ApiError::auth("not signed in"));
    nlohmann::json body { { "currentPassword", current_password }, { "newPassword", new_password } };
    auto request = json_request("PUT", api::api_path("/me/password"), body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), real_device_info);
    auto sending = api::send_request(client.core(), request, session->token->session_id);
    auto answer = co_await std::move(sending);
    if (!answer)
        co_return std::unexpected(answer.error());
    auto checked = api::check_blocked(answer->status, std::move(answer->body));
    if (!checked)
        co_return std::unexpected(checked.error());
    if (!is_success(checked->status))
        co_return std::unexpected(api::map_error_response(checked->body, checked->status));
    auto decoded = session_from_answer({ checked->status, std::move(checked->body) }, session->credentials.email);
    if (!decoded)
        co_return std::unexpected(decoded.error());
    if (!auth.store_session_if_current(std::move(decoded->session), generation))
        co_return std::unexpected(api::ApiError::session_cleared());
    co_return api::ApiResult<void> {};
}

// The service's registration mode as it names it.
Task<api::ApiResult<std::string>> public_registration_mode(api::ApiClient client)
{
    api::PreparedRequest request { {}, api::RequestBody::none(), "GET", api::api_path("/config"), api::DeviceInfoRequirement::Anonymous };
    auto sending = send_without_session(client, std::move(request));
    auto answer = co_await std::move(sending);
    if (!answer)
        co_return std::unexpected(answer.error());
    // Read as strictly as the provider sign-in reads the same answer, so the
    // two never disagree on it.
    auto config = signin::decode_public_config(answer->body);
    if (!config)
        co_return std::unexpected(api::ApiError::http(config.error()));
    co_return std::move(config->registration_mode);
}

}

Task<JsonAnswer> refresh_token(SessionServices& services)
{
    CO_TRY(auto client, installed_client(services.app()));
    auto renewing = client.refresh_now();
    auto renewed = co_await std::move(renewing);
    if (!renewed && renewed.error().kind() == api::ApiError::Kind::Banned) {
        client.auth().clear_session();
        auto forgetting = client.core().forget_device_key();
        co_await std::move(forgetting);
    }
    co_return renewal_answer(services, client, std::move(renewed));
}

Task<JsonAnswer> websocket_token(SessionServices& services)
{
    CO_TRY(auto client, installed_client(services.app()));
    auto session = client.auth().session();
    if (!session)
        co_return nullptr;
    if (needs_renewal(session, services.host().clock().unix_now())) {
        auto renewing = client.refresh_now();
        auto renewed = co_await std::move(renewing);
        if (!renewed && renewed.error().kind() == api::ApiError::Kind::Unauthorized)
            co_return fail(AppError::plain(AppError::Kind::TokenExpired));
    }
    session = client.auth().session();
    if (!session || !session->token)
        co_return nullptr;
    co_return session->token->session_id;
}

Task<JsonAnswer> accept_ban_agreement(SessionServices& services)
{
    CO_TRY(auto client, installed_client(services.app()));
    auto agreeing = send_with_session(client, bodiless_request("PUT", "/api/v1/me/ban/agreement", real_device_info));
    CO_TRY_VOID(co_await std::move(agreeing));
    auto renewing = client.refresh_now();
    auto renewed = co_await std::move(renewing);
    co_return renewal_answer(services, client, std::move(renewed));
}

Task<JsonAnswer> change_password(SessionServices& services, std::string current_password, std::string new_password)
{
    CO_TRY(auto client, installed_client(services.app()));
    auto renewing = api::refresh_if_expiring(client.core(), client.auth());
    CO_TRY_VOID(with_app_error(client, co_await std::move(renewing)));
    auto changing = password_exchange(client, std::move(current_password), std::move(new_password));
    CO_TRY_VOID(with_app_error(client, co_await std::move(changing)));
    auto persisting = persist_on_pool(services, client);
    co_await std::move(persisting);
    co_return nullptr;
}

Task<JsonAnswer> confirm_email(SessionServices& services, std::string email, std::string code)
{
    CO_TRY(auto client, installed_client(services.app()));
    auto sending = account_request(client, "/auth/email/confirm", email_code_request_body({ trimmed(email), trimmed(code) }));
    co_return co_await std::move(sending);
}

Task<JsonAnswer> forgot_password(SessionServices& services, std::string email)
{
    CO_TRY(auto client, installed_client(services.app()));
    auto fresh = fresh_device_identity(client);
    CO_TRY_VOID(co_await std::move(fresh));
    auto sending = account_request(client, "/auth/password/forgot", email_request_body({ trimmed(email) }));
    co_return co_await std::move(sending);
}

Task<JsonAnswer> reset_password(SessionServices& services, std::string email, std::string code, std::string password)
{
    CO_TRY(auto client, installed_client(services.app()));
    auto fresh = fresh_device_identity(client);
    CO_TRY_VOID(co_await std::move(fresh));
    auto sending = account_request(client, "/auth/password/reset", password_reset_request_body({ trimmed(email), trimmed(code), password }));
    co_return co_await std::move(sending);
}

Task<JsonAnswer> submit_ban_appeal(SessionServices& services, std::string email, std::string password, std::string description)
{
    CO_TRY(auto client, installed_client(services.app()));
    auto body = ban_appeal_request_body({ trimmed(email), password, trimmed(description) });
    auto posting = post_without_session(client, "/auth/ban-appeal", std::move(body), real_device_info);
    auto answer = co_await std::move(posting);
    if (!answer)
        co_return fail(to_app_error(answer.error(), client));
    auto appeal = read_ban_appeal_response(answer->status, answer->body);
    if (!appeal)
        co_return fail(to_app_error(api::ApiError::http(appeal.error().message), client));
    co_return appeal->status;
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
    TRY(replace_current_session(services.host(), account.session, account.device));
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
    if (refresh_token && client)
        services.runtime().spawn(end_removed_account_session(std::move(*client), std::move(*refresh_token))).detach();
    return nullptr;
}

Task<void> end_removed_account_session(api::ApiClient client, std::string refresh_token)
{
    auto posting = post_without_session(client, "/auth/logout", logout_request_body({ std::move(refresh_token) }), real_device_info);
    auto sent = co_await std::move(posting);
    if (!sent)
        fmt::print(stderr, "[auth] ending the removed account's session failed: {}\n", sent.error().display());
}

Task<JsonAnswer> login(SessionServices& services, std::string email, std::string password, bool keep_device)
{
    CO_TRY(auto client, installed_client(services.app()));
    if (!keep_device) {
        auto fresh = fresh_device_identity(client);
        CO_TRY_VOID(co_await std::move(fresh));
    }
    auto body = login_request_body({ email, password, std::nullopt });
    auto exchanging = sign_in_exchange(client, "/auth/login", std::move(body), email);
    CO_TRY(auto signed_in, with_app_error(client, co_await std::move(exchanging)));
    auto profile_id = signed_in.profile_id;
    auto storing = on_blocking_pool(services.runtime(), [client, profile_id, &app = services.app()] {
        storage::delete_signing_key(profile_id);
        persist_current_session(ApiSessionClient(client, app));
    });
    co_await std::move(storing);
    co_return login_answer(services, client, signed_in);
}

Task<JsonAnswer> create_account(SessionServices& services, RegistrationArgs args)
{
    CO_TRY(auto client, installed_client(services.app()));
    auto fresh = fresh_device_identity(client);
    CO_TRY_VOID(co_await std::move(fresh));
    CO_TRY(auto birthday, signin::format_birthday(args.birthday_ms));
    auto email = trimmed(args.email);
    RegisterBody body { email, args.password, birthday, false, api::optional_trimmed(args.invite_code), api::optional_trimmed(args.push_token) };
    auto exchanging = sign_in_exchange(client, "/auth/register", register_request_body(body), email);
    CO_TRY(auto signed_in, with_app_error(client, co_await std::move(exchanging)));
    auto persisting = persist_on_pool(services, client);
    co_await std::move(persisting);
    co_return login_answer(services, client, signed_in);
}

Task<JsonAnswer> registration_mode(SessionServices& services)
{
    CO_TRY(auto client, installed_client(services.app()));
    auto asking = public_registration_mode(client);
    CO_TRY(auto mode, with_app_error(client, co_await std::move(asking)));
    if (mode == "invite" || mode == "closed")
        co_return mode;
    co_return "open";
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

Task<JsonAnswer> sync_push_token(SessionServices& services, std::string token)
{
    auto text = trimmed(token);
    if (text.empty())
        co_return fail(AppError::api({ 400, "validation_failed", "Push token is empty" }));
    auto target = parse_push_token(text);
    CO_TRY(auto client, installed_client(services.app()));
    nlohmann::json body { { "service", target.service }, { "token", target.token } };
    auto sending = send_with_session(client, json_request("PUT", "/api/v1/me/push-token", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), no_device_demand));
    CO_TRY_VOID(co_await std::move(sending));
    co_return nullptr;
}

Task<JsonAnswer> revoke_push_token(SessionServices& services, std::string token)
{
    if (trimmed(token).empty())
        co_return nullptr;
    CO_TRY(auto client, installed_client(services.app()));
    auto sending = send_with_session(client, bodiless_request("DELETE", "/api/v1/me/push-token", no_device_demand));
    CO_TRY_VOID(co_await std::move(sending));
    co_return nullptr;
}

}
