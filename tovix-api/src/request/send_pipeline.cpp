#include "tovix-api/src/request/send_pipeline.h"

#include "tovix-api/src/auth/request_bodies.h"
#include "tovix-api/src/client/addresses.h"
#include "tovix-api/src/json/strict_json.h"
#include "tovix-api/src/request/clock.h"
#include "tovix-api/src/request/retry_state.h"

namespace tovix::api {

namespace {

std::mutex s_sink_mutex;
std::function<void(std::string_view, std::string_view)> s_warning_sink;

void warn(std::string_view target, std::string const& message)
{
    std::lock_guard lock(s_sink_mutex);
    if (s_warning_sink)
        s_warning_sink(target, message);
}

ApiResult<SignatureParts> sign_request(ApiCore& core, std::string_view device_id, Sha256Digest const& digest)
{
    std::lock_guard lock(core.signer_lock());
    auto const& signer = core.signer_locked();
    if (!signer)
        return std::unexpected(ApiError::auth("device key not registered"));
    return signer->sign_message(device_id, digest, signing_timestamp(system_now_ms(), core.clock_offset_ms().load()));
}

}

void set_warning_sink(std::function<void(std::string_view, std::string_view)> sink)
{
    std::lock_guard lock(s_sink_mutex);
    s_warning_sink = std::move(sink);
}

ApiResult<RestResponse> send_request(ApiCore& core, PreparedRequest const& prepared, std::optional<std::string_view> access_token)
{
    auto config = core.config();
    std::optional<SignatureParts> signature;
    if (prepared.body.is_signed()) {
        auto parts = sign_request(core, config.device.device_id, sha256(*prepared.body.bytes));
        if (!parts)
            return std::unexpected(parts.error());
        signature = std::move(*parts);
    }
    auto request = build_http_request(config, prepared, access_token, signature ? &*signature : nullptr);
    if (!request)
        return std::unexpected(request.error());
    auto limit = request->timeout;
    auto start = std::chrono::steady_clock::now();
    auto result = core.http_client()->send(std::move(*request)).get();
    if (!result)
        return std::unexpected(exchange_error(result.error(), std::chrono::steady_clock::now() - start, limit));
    if (auto date = result->header("date")) {
        if (auto offset = clock_offset_from_date(*date, system_now_ms()))
            core.clock_offset_ms().store(*offset);
    }
    return RestResponse { result->status, std::move(result->body) };
}

ApiResult<RestResponse> send_unauthenticated(ApiCore& core, PreparedRequest const& prepared)
{
    auto answer = send_request(core, prepared, std::nullopt);
    if (!answer)
        return answer;
    auto checked = check_blocked(answer->status, std::move(answer->body));
    if (!checked)
        return std::unexpected(checked.error());
    return RestResponse { checked->status, std::move(checked->body) };
}

ApiResult<LoginResult> refresh_session(ApiCore& core, AuthState& auth)
{
    std::string email, refresh_token;
    uint64_t generation;
    {
        auto session = auth.session();
        if (!session)
            return std::unexpected(ApiError::auth("not signed in"));
        email = session->credentials.email;
        refresh_token = session->credentials.auth_token;
        generation = auth.session_generation();
    }
    auto body = refresh_request_body({ refresh_token, std::nullopt });
    if (!body)
        return std::unexpected(body.error());
    PreparedRequest request { {}, RequestBody::json(std::move(*body)), "POST", api_path("/auth/refresh"), DeviceInfoRequirement::Real };
    auto answer = send_unauthenticated(core, request);
    if (!answer)
        return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status > 299)
        return std::unexpected(map_error_response(answer->body, answer->status));
    auto response = read_session_response(answer->body);
    if (!response)
        return std::unexpected(ApiError::http(response.error()));
    auto decoded = decode_session_claims(std::move(*response), email);
    if (!decoded)
        return std::unexpected(decoded.error());
    if (!auth.store_session_if_current(std::move(decoded->session), generation))
        return std::unexpected(ApiError::session_cleared());
    return decoded->login;
}

bool drive_refresh(ApiCore& core, AuthState& auth, std::string_view reason)
{
    if (refresh_blocked(auth.backoff(), core.clocks().monotonic()))
        return false;
    auto refreshed = refresh_session(core, auth);
    if (refreshed)
        return true;
    auto const& error = refreshed.error();
    warn("tovix_api::auth", std::string(reason) + " token refresh failed: " + error.display());
    auth.change_backoff([&](RefreshBackoff& backoff) { record_refresh_failure(backoff, error, core.clocks().monotonic()); });
    if (error.kind() == ApiError::Kind::Unauthorized) {
        auth.clear_session();
        auth.send_event(SessionExpired {});
    } else if (error.kind() == ApiError::Kind::Banned) {
        auth.clear_session();
        auth.send_event(BannedEvent { error.ban() });
    } else if (auth.session() && auth.read_activity()) {
        auth.change_backoff([](RefreshBackoff& backoff) { backoff.error_announced = true; });
        auth.send_event(SessionErrorEvent { error.display(), session_error_class(error) });
    }
    return false;
}

ApiResult<TokenSnapshot> refresh_if_expiring(ApiCore& core, AuthState& auth)
{
    auto session = auth.session();
    if (!session)
        return std::unexpected(ApiError::auth("not signed in"));
    if (!session_is_fresh(*session, core.clocks().wall_seconds())) {
        std::lock_guard refresh(auth.refresh_lock());
        auto again = auth.session();
        if (!again)
            return std::unexpected(ApiError::auth("not signed in"));
        if (!session_is_fresh(*again, core.clocks().wall_seconds()))
            (void)drive_refresh(core, auth, "proactive");
    }
    auto current = auth.session();
    if (!current || !current->token)
        return std::unexpected(ApiError::auth("not signed in"));
    return TokenSnapshot { current->token->session_id, current->credentials.profile_id };
}

ApiResult<TokenSnapshot> token_for_resend(ApiCore& core, AuthState& auth, TokenSnapshot const& previous)
{
    auto next = refresh_if_expiring(core, auth);
    if (!next)
        return next;
    if (!same_account(previous.profile_id, next->profile_id))
        return std::unexpected(ApiError::session_cleared());
    return next;
}

ApiResult<RestResponse> send_with_retry(ApiCore& core, PreparedRequest const& request, AuthState* auth)
{
    if (!auth)
        return send_unauthenticated(core, request);
    auto snapshot = refresh_if_expiring(core, *auth);
    if (!snapshot)
        return std::unexpected(snapshot.error());
    RetryState retry(request.body.is_signed());
    for (;;) {
        auto answer = send_request(core, request, snapshot->access_token);
        if (!answer)
            return answer;
        auto step = retry.after_answer(answer->status, answer->body);
        if (step == RetryState::Step::UnauthorizedStep) {
            bool resend = false;
            {
                std::unique_lock refresh(auth->refresh_lock());
                auto current = auth->session();
                std::optional<std::string> token;
                if (current && current->token)
                    token = current->token->session_id;
                switch (plan_after_unauthorized(current ? token : std::nullopt, snapshot->access_token)) {
                case UnauthorizedPlan::KeepAnswer:
                    break;
                case UnauthorizedPlan::ResendWithCurrentToken:
                    resend = true;
                    break;
                case UnauthorizedPlan::Refresh:
                    resend = drive_refresh(core, *auth, "reactive");
                    break;
                }
            }
            if (resend) {
                auto next = token_for_resend(core, *auth, *snapshot);
                if (!next)
                    return std::unexpected(next.error());
                snapshot = std::move(next);
                continue;
            }
            step = retry.after_kept_answer(answer->status, answer->body);
        }
        if (step == RetryState::Step::Resign) {
            auto next = token_for_resend(core, *auth, *snapshot);
            if (!next)
                return std::unexpected(next.error());
            snapshot = std::move(next);
            continue;
        }
        if (step == RetryState::Step::ForgetKeyThenFinish)
            core.forget_device_key();
        auto checked = check_blocked(answer->status, std::move(answer->body));
        if (!checked)
            return std::unexpected(checked.error());
        return RestResponse { checked->status, std::move(checked->body) };
    }
}

ApiResult<> register_device_key(ApiCore& core, AuthState& auth)
{
    if (auto fresh = refresh_if_expiring(core, auth); !fresh)
        return std::unexpected(fresh.error());
    auto profile = auth.session_profile_id();
    if (!profile)
        return std::unexpected(profile.error());
    if (!*profile)
        return std::unexpected(ApiError::auth("session has no profile id to bind a device key to"));
    std::string const& profile_id = **profile;

    std::unique_lock slot(core.signer_lock());
    if (core.signer_locked() && core.signer_locked()->user_id() == profile_id)
        return {};
    std::string device_id = core.config().device.device_id;
    auto signer = generate_signing_key(profile_id);

    PreparedRequest challenge_request { {}, RequestBody::none(), "POST", "/api/v1/me/device-key/challenge", std::nullopt };
    auto challenge_answer = send_with_retry(core, challenge_request, &auth);
    if (!challenge_answer)
        return std::unexpected(challenge_answer.error());
    if (challenge_answer->status < 200 || challenge_answer->status > 299)
        return std::unexpected(map_error_response(challenge_answer->body, challenge_answer->status));
    auto parsed = parse_strict_json(challenge_answer->body);
    if (!parsed)
        return std::unexpected(ApiError::http(parsed.error()));
    auto reader = RecordReader::open(*parsed, "struct ChallengeResponse");
    if (!reader)
        return std::unexpected(ApiError::http(reader.error()));
    auto challenge = reader->required_string("challenge");
    if (!challenge)
        return std::unexpected(ApiError::http(challenge.error()));

    auto body = device_key_body(signer->public_key(), signer->key_id(), signer->sign_challenge(device_id, *challenge));
    if (!body)
        return std::unexpected(body.error());
    PreparedRequest registration { {}, RequestBody::json(std::move(*body)), "PUT", "/api/v1/me/device-key", std::nullopt };
    auto registered = send_with_retry(core, registration, &auth);
    if (!registered)
        return std::unexpected(registered.error());
    if (registered->status < 200 || registered->status > 299)
        return std::unexpected(map_error_response(registered->body, registered->status));

    auto exported = signer->export_signing_key();
    core.signer_locked() = std::move(signer);
    slot.unlock();
    core.publish_signing_key(std::move(exported));
    return {};
}

ApiResult<RestResponse> send_prepared(ApiCore& core, PreparedRequest const& request, AuthState* auth)
{
    if (auto checked = require_leading_slash(request.path); !checked)
        return std::unexpected(checked.error());
    if (request.body.is_signed()) {
        if (!auth)
            return std::unexpected(ApiError::invalid_request("a signed body needs the session"));
        if (auto registered = register_device_key(core, *auth); !registered)
            return std::unexpected(registered.error());
    }
    return send_with_retry(core, request, auth);
}

}
