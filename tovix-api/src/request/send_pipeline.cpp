/*
 * Sends prepared requests and handles session, signature and clock around them. send_prepared
 * checks the path and, for a signed body, has register_device_key put a key in the signer slot;
 * send_with_retry then gets a fresh token and loops over send_request as RetryState directs. Each
 * exchange that brings a usable date header updates the clock offset that later signatures use.
 * Registration holds the signer slot while its own requests may take the refresh lock, so code
 * that holds the refresh lock must not wait for the signer slot.
 */
#include "tovix-api/src/request/send_pipeline.h"

#include "tovix-api/src/auth/request_bodies.h"
#include "tovix-api/src/client/addresses.h"
#include "tovix-api/src/json/strict_json.h"
#include "tovix-api/src/request/clock.h"
#include "tovix-api/src/request/retry_state.h"
#include "tovix-api/src/stream/streaming_http.h"
#include "tovix-api/src/stream/watchdog.h"

#include <mutex>

// GCC 12 pairs Asio's coroutine-frame operator new and delete wrongly when it
// inlines one task into another in the same file, and warns about a mismatch
// that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tovix::api {

namespace {

std::mutex s_sink_mutex;
std::function<void(std::string_view, std::string_view)> s_warning_sink;

void warn(std::string_view target, std::string const& message)
{
    // The sink runs with the mutex held, so it must not warn or replace the sink itself:
    // std::mutex cannot be locked twice by one thread. Without a sink the message is dropped.
    std::lock_guard lock(s_sink_mutex);
    if (s_warning_sink)
        s_warning_sink(target, message);
}

// A wait of the runtime that did not end normally (the task is being torn down).
ApiError interrupted(tovix::Error const& error)
{
    return ApiError::http(error.message());
}

Task<ApiResult<SignatureParts>> sign_request(ApiCore& core, std::string device_id, Sha256Digest digest)
{
    SignerHandle signer;
    {
        // The lock covers only taking the handle and is released at the closing brace, so signing
        // does not hold up other tasks. While a registration runs, signed requests wait here for
        // its key.
        auto slot = co_await core.signer_lock().lock();
        if (!slot)
            co_return std::unexpected(interrupted(slot.error()));
        signer = core.signer_locked();
    }
    if (!signer)
        co_return std::unexpected(ApiError::auth("device key not registered"));
    // The timestamp is made at the moment of signing. A resend after a rejected signature
    // therefore uses the offset that the rejecting answer's date may just have corrected.
    co_return signer->sign_message(device_id, digest, signing_timestamp(core.wall_ms(), core.clock_offset_ms().load()));
}

bool is_success(uint16_t status)
{
    return status >= 200 && status <= 299;
}

void sync_clock(ApiCore& core, std::optional<std::string> const& date)
{
    if (!date)
        return;
    // A missing or unreadable date leaves the last known offset in place.
    if (auto offset = clock_offset_from_date(*date, core.wall_ms()))
        core.clock_offset_ms().store(*offset);
}

// The digest a signed stream is signed over, hashed on the blocking pool by
// the first sender of the request; later sends and resends reuse it. A
// failure leaves the cache empty.
Task<ApiResult<Sha256Digest>> stream_digest(ApiCore& core, RequestBody const& body)
{
    // The shared pointers are captured by value so that the job on the blocking pool keeps the
    // source alive by itself, without relying on this task's references.
    auto source = body.source;
    auto runtime = core.runtime();
    // Both callables are named: GCC 12 destroys a temporary inside a co_await
    // expression twice.
    auto hash_on_pool = [source, runtime]() -> Task<tovix::Result<Sha256Digest>> {
        auto job = [source] { return source->digest(); };
        auto hashed = co_await runtime.spawn_blocking(std::move(job));
        // Two layers can fail: the outer result tells whether the pool ran the job, the inner one
        // whether the source could be read.
        if (!hashed)
            co_return tovix::fail(hashed.error());
        if (!*hashed)
            co_return tovix::fail(tovix::Error::failed("request body source failed: " + hashed->error().message));
        co_return **hashed;
    };
    auto digest = co_await body.digest->get_or_init(std::move(hash_on_pool));
    if (!digest)
        co_return std::unexpected(ApiError::http(digest.error().message()));
    co_return *digest;
}

// One exchange of a streamed body: the pump reads the source while the
// connection takes it, and the watchdog stands in for the time-out.
Task<ApiResult<RestResponse>> send_streamed(ApiCore& core, ExchangeSettings const& config, PreparedRequest const& prepared,
    std::optional<std::string_view> access_token)
{
    auto const& body = prepared.body;
    auto list = request_header_list(config, prepared, access_token);
    if (!list)
        co_return std::unexpected(list.error());
    if (body.kind == RequestBody::Kind::SignedStream) {
        // Hashing comes before signing because it may have to read the whole source. The
        // signature's timestamp is taken afterwards, so that wait does not make it old.
        auto digest = co_await stream_digest(core, body);
        if (!digest)
            co_return std::unexpected(digest.error());
        auto parts = co_await sign_request(core, config.device.device_id, *digest);
        if (!parts)
            co_return std::unexpected(parts.error());
        auto pairs = signature_headers(*parts);
        if (!pairs)
            co_return std::unexpected(pairs.error());
        list->insert(list->end(), pairs->begin(), pairs->end());
    }
    // The demand goes in front of the list, the same order build_http_request uses. The content
    // type is not added here but travels in its own field of StreamedRequest.
    HeaderList headers;
    if (prepared.device_info_requirement) {
        if (auto demand = device_info_demand(*prepared.device_info_requirement == DeviceInfoRequirement::Anonymous))
            headers.push_back(std::move(*demand));
    }
    headers.insert(headers.end(), std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));

    auto url = ParsedUrl::parse(config.base_url + prepared.path);
    if (!url)
        co_return std::unexpected(ApiError::http(url.error()));
    auto http = core.upload_client();
    if (!http)
        co_return std::unexpected(ApiError::http(http.error().message()));
    auto runtime = core.runtime();
    WatchdogHooks hooks {
        .on_head = [&core](StreamingHead const& head) { sync_clock(core, head.header("date")); },
        .spawn_blocking = [runtime](std::function<void()> job) { runtime.blocking_pool().submit(std::move(job)); },
    };
    StreamedRequest request {
        .method = prepared.method,
        .url = std::move(*url),
        .headers = std::move(headers),
        .content_type = body.content_type,
        .source = body.source,
    };
    auto answer = co_await stream_with_watchdog(core.clock(), **http, config.upload_watch, std::move(request), std::move(hooks));
    if (!answer)
        co_return std::unexpected(answer.error());
    co_return RestResponse { answer->status, std::move(answer->body) };
}

}

void set_warning_sink(std::function<void(std::string_view, std::string_view)> sink)
{
    std::lock_guard lock(s_sink_mutex);
    s_warning_sink = std::move(sink);
}

Task<ApiResult<RestResponse>> send_request(ApiCore& core, PreparedRequest const& prepared, std::optional<std::string> access_token)
{
    // One copy of the configuration serves the whole exchange, so headers, URL and limits stay
    // consistent if it changes during a wait.
    auto config = core.config();
    if (prepared.body.is_streamed()) {
        std::optional<std::string_view> token;
        // The view points into access_token, a by-value parameter kept in this coroutine's frame,
        // so it stays valid across the co_await.
        if (access_token)
            token = *access_token;
        co_return co_await send_streamed(core, config, prepared, token);
    }
    auto http = core.http_client();
    std::optional<SignatureParts> signature;
    if (prepared.body.is_signed()) {
        // A byte body is hashed and signed anew at every send, while a signed stream keeps its
        // digest and renews only the signature.
        auto parts = co_await sign_request(core, config.device.device_id, sha256(*prepared.body.bytes));
        if (!parts)
            co_return std::unexpected(parts.error());
        signature = std::move(*parts);
    }
    std::optional<std::string_view> token;
    if (access_token)
        token = *access_token;
    auto request = build_http_request(config, prepared, token, signature ? &*signature : nullptr);
    if (!request)
        co_return std::unexpected(request.error());
    // The limit is read now because the request is moved into the exchange, and exchange_error
    // needs it afterwards.
    auto limit = request->timeout;
    auto& clock = core.clock();
    auto start = clock.now();
    auto result = co_await http->exchange(std::move(*request), clock);
    if (!result)
        co_return std::unexpected(exchange_error(result.error(), clock.now() - start, limit));
    // This happens for any status. An answer that rejects a signature still corrects the clock
    // before the retry.
    sync_clock(core, result->header("date"));
    co_return RestResponse { result->status, std::move(result->body) };
}

Task<ApiResult<RestResponse>> send_unauthenticated(ApiCore& core, PreparedRequest const& prepared)
{
    auto answer = co_await send_request(core, prepared, std::nullopt);
    if (!answer)
        co_return answer;
    // The body is moved into the check and comes back in its result, so answer->body must not be
    // read after this.
    auto checked = check_blocked(answer->status, std::move(answer->body));
    if (!checked)
        co_return std::unexpected(checked.error());
    co_return RestResponse { checked->status, std::move(checked->body) };
}

Task<ApiResult<LoginResult>> refresh_session(ApiCore& core, AuthState& auth)
{
    std::string email, refresh_token;
    uint64_t generation;
    {
        // Credentials and generation come from one snapshot, so they belong to the same session.
        // The generation is compared again when the new session is stored.
        auto snapshot = auth.session_snapshot();
        if (!snapshot.session)
            co_return std::unexpected(ApiError::auth("not signed in"));
        email = snapshot.session->credentials.email;
        refresh_token = snapshot.session->credentials.auth_token;
        generation = snapshot.generation;
    }
    auto body = refresh_request_body({ refresh_token, std::nullopt });
    if (!body)
        co_return std::unexpected(body.error());
    PreparedRequest request { {}, RequestBody::json(std::move(*body)), "POST", api_path("/auth/refresh"), DeviceInfoRequirement::Real };
    // The refresh goes out without the session. Through send_with_retry it could ask for the
    // refresh lock, which the callers of drive_refresh already hold.
    auto answer = co_await send_unauthenticated(core, request);
    if (!answer)
        co_return std::unexpected(answer.error());
    if (!is_success(answer->status))
        co_return std::unexpected(map_error_response(answer->body, answer->status));
    auto response = read_session_response(answer->body);
    if (!response)
        co_return std::unexpected(ApiError::http(response.error()));
    auto decoded = decode_session_claims(std::move(*response), email);
    if (!decoded)
        co_return std::unexpected(decoded.error());
    // If the session was replaced or cleared while the request was under way, its generation no
    // longer matches. The renewed tokens are then dropped with SessionCleared, so a sign-out is
    // not undone by a late answer.
    if (!auth.store_session_if_current(std::move(decoded->session), generation))
        co_return std::unexpected(ApiError::session_cleared());
    co_return decoded->login;
}

// Renews the session once and handles failure: it warns, records the backoff and tells listeners.
// Its two callers hold the refresh lock, so two renewals do not run side by side. False means no
// new token, either because the backoff forbids a try now or because the try failed.
Task<bool> drive_refresh(ApiCore& core, AuthState& auth, std::string reason)
{
    if (refresh_blocked(auth.backoff(), core.clock().now()))
        co_return false;
    auto refreshed = co_await refresh_session(core, auth);
    if (refreshed)
        co_return true;
    auto const& error = refreshed.error();
    warn("tovix_api::auth", reason + " token refresh failed: " + error.display());
    auto now = core.clock().now();
    auth.change_backoff([&](RefreshBackoff& backoff) { record_refresh_failure(backoff, error, now); });
    // Unauthorized and Banned end the session, which is cleared before the event goes out. After
    // any other failure the session stays, and an event is sent only if it still exists and
    // read_activity returns true.
    if (error.kind() == ApiError::Kind::Unauthorized) {
        auth.clear_session();
        auth.send_event(SessionExpired {});
    } else if (error.kind() == ApiError::Kind::Banned) {
        auth.clear_session();
        auth.send_event(BannedEvent { error.ban() });
    } else if (auth.session() && auth.read_activity()) {
        // The mark is set before the event, so a listener that looks at the backoff already finds
        // the error announced.
        auth.change_backoff([](RefreshBackoff& backoff) { backoff.error_announced = true; });
        auth.send_event(SessionErrorEvent { error.display(), session_error_class(error) });
    }
    co_return false;
}

Task<ApiResult<TokenSnapshot>> refresh_if_expiring(ApiCore& core, AuthState& auth)
{
    auto session = auth.session();
    if (!session)
        co_return std::unexpected(ApiError::auth("not signed in"));
    // A fresh token passes without the lock. Otherwise the session is read again once the lock is
    // held, because another task may have renewed or cleared it during the wait; without that
    // second look, every waiting task would refresh in turn.
    if (!session_is_fresh(*session, core.wall_seconds())) {
        auto refresh = co_await auth.refresh_lock().lock();
        if (!refresh)
            co_return std::unexpected(interrupted(refresh.error()));
        auto again = auth.session();
        if (!again)
            co_return std::unexpected(ApiError::auth("not signed in"));
        if (!session_is_fresh(*again, core.wall_seconds()))
            (void)co_await drive_refresh(core, auth, "proactive");
    }
    auto current = auth.session();
    if (!current || !current->token)
        co_return std::unexpected(ApiError::auth("not signed in"));
    co_return TokenSnapshot { current->token->session_id, current->credentials.profile_id };
}

Task<ApiResult<TokenSnapshot>> token_for_resend(ApiCore& core, AuthState& auth, TokenSnapshot previous)
{
    auto next = co_await refresh_if_expiring(core, auth);
    if (!next)
        co_return next;
    // While the request waited, the user may have signed out and in with another account. A
    // request begun for the first account must not be resent with the second one's token, so it
    // ends as SessionCleared.
    if (!same_account(previous.profile_id, next->profile_id))
        co_return std::unexpected(ApiError::session_cleared());
    co_return next;
}

namespace {

// The 401 step, under the refresh lock: resend when another task already
// renewed the token or this renewal worked.
Task<ApiResult<bool>> resend_after_unauthorized(ApiCore& core, AuthState& auth, std::string sent_token)
{
    auto refresh = co_await auth.refresh_lock().lock();
    if (!refresh)
        co_return std::unexpected(interrupted(refresh.error()));
    // The session is read under the lock, so a renewal by another task is either finished and
    // visible or has not begun. If "A" was sent and "B" is current, the request is resent; if "A"
    // is still current, it is renewed here.
    auto current = auth.session();
    std::optional<std::string> token;
    if (current && current->token)
        token = current->token->session_id;
    switch (plan_after_unauthorized(current.has_value(), token, sent_token)) {
    case UnauthorizedPlan::KeepAnswer:
        co_return false;
    case UnauthorizedPlan::ResendWithCurrentToken:
        co_return true;
    case UnauthorizedPlan::Refresh:
        break;
    }
    // False, from a failed or blocked refresh, makes the loop keep the 401 as its answer.
    co_return co_await drive_refresh(core, auth, "reactive");
}

}

Task<ApiResult<RestResponse>> send_with_retry(ApiCore& core, PreparedRequest const& request, AuthState* auth)
{
    if (!auth)
        co_return co_await send_unauthenticated(core, request);
    auto snapshot = co_await refresh_if_expiring(core, *auth);
    if (!snapshot)
        co_return std::unexpected(snapshot.error());
    // This state lives outside the loop, and that is what ends it. Each resend uses up one of its
    // two flags, so the longest run is a 401, a rejected signature and a third, final send.
    RetryState retry(request.body.is_signed());
    for (;;) {
        auto answer = co_await send_request(core, request, snapshot->access_token);
        if (!answer)
            co_return answer;
        auto step = retry.after_answer(answer->status, answer->body);
        if (step == RetryState::Step::UnauthorizedStep) {
            auto resend = co_await resend_after_unauthorized(core, *auth, snapshot->access_token);
            if (!resend)
                co_return std::unexpected(resend.error());
            if (*resend) {
                // This must come after resend_after_unauthorized has returned and let go of the
                // refresh lock, because refresh_if_expiring may take that lock itself.
                auto next = co_await token_for_resend(core, *auth, *snapshot);
                if (!next)
                    co_return std::unexpected(next.error());
                snapshot = std::move(next);
                continue;
            }
            // The 401 of a signed request may also mean a rejected signature, so the kept answer
            // is judged once more and can still lead to Resign or a forgotten key.
            step = retry.after_kept_answer(answer->status, answer->body);
        }
        if (step == RetryState::Step::Resign) {
            // Only the token is fetched here; the new signature comes from send_request at the top
            // of the loop.
            auto next = co_await token_for_resend(core, *auth, *snapshot);
            if (!next)
                co_return std::unexpected(next.error());
            snapshot = std::move(next);
            continue;
        }
        if (step == RetryState::Step::ForgetKeyThenFinish)
            co_await core.forget_device_key();
        // The body is moved out only now, because the retry decisions above still had to read it.
        auto checked = check_blocked(answer->status, std::move(answer->body));
        if (!checked)
            co_return std::unexpected(checked.error());
        co_return RestResponse { checked->status, std::move(checked->body) };
    }
}

namespace {

Task<ApiResult<std::string>> fetch_challenge(ApiCore& core, AuthState& auth)
{
    // The challenge request has no body and so is unsigned. A signed one would wait in
    // sign_request for the slot that register_device_key is holding.
    PreparedRequest request { {}, RequestBody::none(), "POST", api_path("/me/device-key/challenge"), std::nullopt };
    auto answer = co_await send_with_retry(core, request, &auth);
    if (!answer)
        co_return std::unexpected(answer.error());
    if (!is_success(answer->status))
        co_return std::unexpected(map_error_response(answer->body, answer->status));
    auto parsed = parse_strict_json(answer->body);
    if (!parsed)
        co_return std::unexpected(ApiError::http(parsed.error()));
    auto reader = RecordReader::open(*parsed, "struct ChallengeResponse");
    if (!reader)
        co_return std::unexpected(ApiError::http(reader.error()));
    auto challenge = reader->required_string("challenge");
    if (!challenge)
        co_return std::unexpected(ApiError::http(challenge.error()));
    co_return std::move(*challenge);
}

}

Task<ApiResult<>> register_device_key(ApiCore& core, AuthState& auth)
{
    // A signed-out session ends here, before the signer slot is taken and other requests are made
    // to wait.
    if (auto fresh = co_await refresh_if_expiring(core, auth); !fresh)
        co_return std::unexpected(fresh.error());
    auto profile = auth.session_profile_id();
    if (!profile)
        co_return std::unexpected(profile.error());
    // The outer result tells whether the session could be asked, the inner optional whether it has
    // a profile id. Both must hold, since the key is bound to that id.
    if (!*profile)
        co_return std::unexpected(ApiError::auth("session has no profile id to bind a device key to"));
    std::string profile_id = **profile;

    // The slot stays locked across both requests, so concurrent signed
    // requests wait for this registration instead of making their own.
    auto slot = co_await core.signer_lock().lock();
    if (!slot)
        co_return std::unexpected(interrupted(slot.error()));
    // This check has to come after the lock: a task that waited finds the key the first one
    // registered and returns. A key made for another profile does not count and is replaced below.
    if (core.signer_locked() && core.signer_locked()->user_id() == profile_id)
        co_return ApiResult<> {};
    std::string device_id = core.config().device.device_id;
    auto signer = generate_signing_key(profile_id);

    // The new signer stays local until the service has accepted its public key. If the challenge
    // or the PUT fails, the slot keeps what it held, and the early return releases it.
    auto challenge = co_await fetch_challenge(core, auth);
    if (!challenge)
        co_return std::unexpected(challenge.error());
    auto body = device_key_body(signer->public_key(), signer->key_id(), signer->sign_challenge(device_id, *challenge));
    if (!body)
        co_return std::unexpected(body.error());
    PreparedRequest registration { {}, RequestBody::json(std::move(*body)), "PUT", api_path("/me/device-key"), std::nullopt };
    auto registered = co_await send_with_retry(core, registration, &auth);
    if (!registered)
        co_return std::unexpected(registered.error());
    if (!is_success(registered->status))
        co_return std::unexpected(map_error_response(registered->body, registered->status));

    // The export has to come first, because the next line moves the signer into the slot.
    auto exported = signer->export_signing_key();
    core.signer_locked() = std::move(signer);
    // Published while the slot is still held: a forget waiting for the slot
    // publishes after this, so the watch always ends with what the slot holds.
    core.publish_signing_key(std::move(exported));
    slot->unlock();
    co_return ApiResult<> {};
}

Task<ApiResult<RestResponse>> send_prepared(ApiCore& core, PreparedRequest const& request, AuthState* auth)
{
    // The path is appended directly to base_url, so without a leading slash it could run into the
    // host name. The check comes before any traffic, including the key registration.
    if (auto checked = require_leading_slash(request.path); !checked)
        co_return std::unexpected(checked.error());
    if (request.body.is_signed()) {
        if (!auth)
            co_return std::unexpected(ApiError::invalid_request("a signed body needs the session"));
        // Registration runs once, ahead of the loop. If the loop later forgets a rejected key,
        // this request still ends with its answer, and the next signed request registers a new key
        // here.
        if (auto registered = co_await register_device_key(core, *auth); !registered)
            co_return std::unexpected(registered.error());
    }
    co_return co_await send_with_retry(core, request, auth);
}

}
