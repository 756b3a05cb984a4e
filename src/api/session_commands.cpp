/*
 * Answers the page's session questions from the installed client, with null where there is no
 * client or nothing to report, and changes the session on this machine. Logout is a replacement by
 * no session, and replace_current_session swaps the stored record and the running client together.
 * An email change instead goes to the running client first and is persisted from there.
 */
#include "src/api/session_commands.h"

#include "runtime/digits.h"

#include "src/storage/storage.h"

namespace tovix::session {

LoginResult build_login_result(SessionClient const& client, SignInOutcome const& outcome)
{
    std::optional<RestrictionPayload> fallback;
    if (outcome.restriction)
        fallback = restriction_kind_payload(*outcome.restriction);
    // The client's own restriction wins; the one from the sign-in outcome counts only when the
    // session shows none.
    auto current = current_restriction(client.current_session());
    return { outcome.profile_id, current ? current : fallback };
}

nlohmann::ordered_json serialize_login_result(LoginResult const& result)
{
    nlohmann::ordered_json out;
    out["profileId"] = result.profile_id;
    out["restriction"] = result.restriction ? restriction_payload_json(*result.restriction) : nlohmann::ordered_json(nullptr);
    return out;
}

std::string login_result_json(LoginResult const& result) { return serialize_login_result(result).dump(); }

std::optional<uint64_t> parse_profile_number(std::string_view text)
{
    return parse_decimal_u64(text);
}

nlohmann::json auth_state(SessionHost& host)
{
    auto client = host.client();
    if (!client)
        return nullptr;
    auto profile_id = current_profile_id(*client);
    if (!profile_id)
        return nullptr;
    // An id that is not a 64-bit number gives null, just like being signed out. Printing the
    // parsed number normalises it: "+42" reaches the page as "42".
    auto number = parse_profile_number(*profile_id);
    if (!number)
        return nullptr;
    // As text: ids beyond 2^53 would lose digits as a page number.
    return std::to_string(*number);
}

nlohmann::ordered_json account_restriction(SessionHost& host)
{
    auto client = host.client();
    if (!client)
        return nullptr;
    auto payload = current_restriction(client->current_session());
    if (!payload)
        return nullptr;
    return restriction_payload_json(*payload);
}

Result<nlohmann::json, AppError> logout(SessionHost& host)
{
    TRY(replace_current_session(host, std::nullopt, std::nullopt));
    return nullptr;
}

Result<void, AppError> replace_current_session(SessionHost& host, std::optional<storage::StoredSession> const& session, std::optional<storage::DeviceInfo> device)
{
    Result<void, AppError> started;
    // Two results are in play: `stored` for the record and `started`, set inside the callback, for
    // the client. The first is checked first, because `started` says nothing about a failed
    // record.
    auto stored = storage::replace_stored_session(session, [&] {
        // Written before the move below empties it. The write's result is dropped, so a failed
        // write does not keep the next client from starting.
        auto next = device ? std::move(*device) : host.default_device_info();
        (void)storage::write_device_info(next);
        started = host.start_session_watchers(std::move(next), session);
    });
    if (!stored)
        return fail(AppError::auth(stored.error().message()));
    return started;
}

Result<nlohmann::json, AppError> set_session_email(SessionHost& host, std::string email)
{
    auto client = host.client();
    if (!client)
        return fail(AppError::plain(AppError::Kind::NotInitialized));
    client->replace_session_email(std::move(email));
    // Must follow the replacement, since persisting reads the session back from the client.
    persist_current_session(*client);
    return nullptr;
}

void persist_current_session(SessionClient const& client) { storage::persist_session(client); }

std::optional<std::string> current_profile_id(SessionClient const& client)
{
    auto session = client.current_session();
    if (!session)
        return std::nullopt;
    return session->credentials.profile_id;
}

std::pair<std::string_view, std::string_view> runtime_mode_name() { return { "child", "default" }; }

}
