/*
 * Renders an AppError in two forms: a line of display text, and the JSON object given to the page.
 * Both switch on the kind, which decides which of the record's fields are read, so a new kind has
 * to be handled in each switch as well as in the name table.
 */
#include "src/api/app_error.h"

#include <fmt/format.h>

namespace tovix::api {

namespace {

char const* kind_name(AppError::Kind kind)
{
    // Indexed by the enumerator's numeric value, so the entries must stay in the order of
    // AppError::Kind; for example Api is 5 and picks "Api". A kind added without a name here would
    // shift the later names or read past the end, as the index is not checked.
    static char const* const names[] = {
        "Http", "Connect", "Auth", "NotSignedIn", "SessionStale", "Api", "MediaRejected", "Media", "Unauthorized",
        "Banned", "RateLimited", "RequestBlocked", "NetworkBlocked", "SessionCleared", "NotInitialized", "Backup",
        "TokenExpired", "SignUpLimitReached",
    };
    return names[static_cast<int>(kind)];
}

template<typename T>
nlohmann::ordered_json or_null(std::optional<T> const& value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}

std::string fmt_app_error(AppError const& error)
{
    using Kind = AppError::Kind;
    switch (error.kind) {
    case Kind::Http: return "HTTP error: " + error.message;
    case Kind::Connect: return "Connection error: " + error.message;
    case Kind::Auth: return "Auth error: " + error.message;
    case Kind::NotSignedIn: return "Not signed in";
    case Kind::SessionStale: return "Could not refresh the session";
    // Status 404, code "GONE" and message "no such post" give "API error 404 GONE: no such post".
    case Kind::Api: return fmt::format("API error {} {}: {}", error.status, error.code, error.message);
    case Kind::MediaRejected: return "Media rejected: " + error.message;
    case Kind::Media: return "Media error: " + error.message;
    case Kind::Unauthorized: return fmt::format("Unauthorized ({}): {}", error.code, error.message);
    // AppError::banned leaves the error's own message empty, so the text comes from the ban
    // record; the message is the fallback when there is no record.
    case Kind::Banned: return "Banned: " + (error.ban ? error.ban->message : error.message);
    case Kind::RateLimited: return "Rate limited";
    case Kind::RequestBlocked: return "Request blocked";
    case Kind::NetworkBlocked: return "Network blocked";
    case Kind::SessionCleared: return "Signed out while the request was in flight";
    case Kind::NotInitialized: return "ApiClient not initialized";
    case Kind::Backup: return "Backup error: " + error.message;
    case Kind::TokenExpired: return "Session token expired";
    case Kind::SignUpLimitReached: return "Sign-up limit reached";
    }
    // Reached only by a value outside the enumerators, because each of them returns above. Having
    // no default case lets the compiler warn about an unhandled kind.
    return error.message;
}

nlohmann::ordered_json ban_info_json(BanInfo const& ban)
{
    nlohmann::ordered_json out;
    out["kind"] = ban.kind;
    out["message"] = ban.message;
    // Optional members are written as null when absent, so the object has the same six keys for
    // every ban.
    out["reason"] = or_null(ban.reason);
    out["subReason"] = or_null(ban.sub_reason);
    out["automated"] = or_null(ban.automated);
    out["profileId"] = or_null(ban.profile_id);
    return out;
}

nlohmann::ordered_json app_error_json(AppError const& error)
{
    using Kind = AppError::Kind;
    nlohmann::ordered_json out;
    out["kind"] = kind_name(error.kind);
    switch (error.kind) {
    case Kind::Http:
    case Kind::Connect:
    case Kind::Auth:
    case Kind::Media:
    case Kind::Backup:
        out["message"] = error.message;
        break;
    case Kind::Api:
        // Here "message" is an object, not a string: nlohmann reads a braced list of pairs that
        // each start with a string as an object.
        out["message"] = { { "status", error.status }, { "code", error.code }, { "message", error.message } };
        break;
    case Kind::Unauthorized:
        out["message"] = { { "code", error.code }, { "message", error.message } };
        break;
    case Kind::Banned:
        // Without a ban record the "message" key is left out.
        if (error.ban)
            out["message"] = ban_info_json(*error.ban);
        break;
    default:
        break;
    }
    return out;
}

}
