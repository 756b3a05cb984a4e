/*
 * Turns an error record into its outward forms: JSON for the page, one line of text for logs, and
 * the separate payload of the ban event. The kind picks the name and the log wording, while the
 * type held in the variant picks the shape of "message", so the two must match; the factories in
 * the header pair them. A new kind needs a name in the table and a case in display(), and one in
 * plain() if it carries no content.
 */
#include "src/state/app_error.h"

#include <array>
#include <cassert>
#include <fmt/format.h>

namespace tovix {

namespace {

// Indexed by the numeric value of Kind, so both lists must keep the same order: Kind::Api is 5 and
// finds "Api". A name missing in the middle would shift all later ones, and one missing at the end
// would leave an empty view there.
constexpr std::array<std::string_view, 18> s_kind_names = {
    "Http",
    "Connect",
    "Auth",
    "NotSignedIn",
    "SessionStale",
    "Api",
    "MediaRejected",
    "Media",
    "Unauthorized",
    "Banned",
    "RateLimited",
    "RequestBlocked",
    "NetworkBlocked",
    "SessionCleared",
    "NotInitialized",
    "Backup",
    "TokenExpired",
    "SignUpLimitReached",
};

// Writes an absent value as an explicit null, so the member is still present in the record. Both
// branches name the json type because the conditional needs one common type.
template<typename T>
nlohmann::json optional_json(std::optional<T> const& value)
{
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}

// The kinds listed here hold monostate, which is what makes to_json leave out "message".
AppError AppError::plain(Kind kind)
{
    switch (kind) {
    case Kind::NotSignedIn:
    case Kind::SessionStale:
    case Kind::RateLimited:
    case Kind::RequestBlocked:
    case Kind::NetworkBlocked:
    case Kind::SessionCleared:
    case Kind::NotInitialized:
    case Kind::TokenExpired:
    case Kind::SignUpLimitReached:
        return { kind, std::monostate {} };
    default:
        // A variant with content needs its content; keep the record
        // well-formed rather than crash on a programming error.
        assert(false && "AppError::plain called with a content variant");
        return { kind, std::string {} };
    }
}

// The view points into the static table, so it stays valid after the error itself is gone.
std::string_view AppError::kind_name() const
{
    return s_kind_names[static_cast<size_t>(m_kind)];
}

nlohmann::json AppError::to_json() const
{
    // nlohmann::json objects keep their members sorted by key, which is the
    // byte order the page's records use.
    nlohmann::json out = nlohmann::json::object();
    out["kind"] = kind_name();
    // Chooses by the content's type, not by m_kind. Monostate matches no branch, so NotSignedIn
    // gives {"kind":"NotSignedIn"}, while connect("x") gives {"kind":"Connect","message":"x"}.
    std::visit(
        [&](auto const& content) {
            using T = std::decay_t<decltype(content)>;
            if constexpr (std::is_same_v<T, std::string>) {
                out["message"] = content;
            } else if constexpr (std::is_same_v<T, ApiFailure>) {
                // A braced list of name and value pairs becomes a JSON object, so "message" is
                // nested here instead of being plain text.
                out["message"] = { { "status", content.status }, { "code", content.code }, { "message", content.message } };
            } else if constexpr (std::is_same_v<T, MediaRejection>) {
                out["message"] = { { "status", content.status }, { "reason", content.reason }, { "detail", optional_json(content.detail) } };
            } else if constexpr (std::is_same_v<T, UnauthorizedInfo>) {
                out["message"] = { { "code", content.code }, { "message", content.message } };
            } else if constexpr (std::is_same_v<T, BanInfo>) {
                // The inner "kind" is the sort of ban; the outer one stays "Banned". For
                // "automated", null means not stated, which differs from false.
                out["message"] = {
                    { "automated", optional_json(content.automated) },
                    { "kind", content.kind },
                    { "message", content.message },
                    { "profileId", optional_json(content.profile_id) },
                    { "reason", optional_json(content.reason) },
                    { "subReason", optional_json(content.sub_reason) },
                };
            }
        },
        m_content);
    return out;
}

std::string AppError::display() const
{
    auto text_or_empty = [&] { return text() ? *text() : std::string {}; };
    // There is no default, so a compiler that warns about unhandled enum values can point out a
    // kind added without a text.
    switch (m_kind) {
    case Kind::Http:
        return "HTTP error: " + text_or_empty();
    case Kind::Connect:
        return "Could not connect: " + text_or_empty();
    case Kind::Auth:
        return "Auth error: " + text_or_empty();
    case Kind::NotSignedIn:
        return "Not signed in";
    case Kind::SessionStale:
        return "Could not refresh the session";
    case Kind::Api: {
        // Dereferenced without a check because the api() factory pairs this kind with an
        // ApiFailure; the structured kinds below rely on their factories in the same way. Status
        // 400 with code "c" and message "m" reads "API error 400 c: m".
        auto const& f = *api_failure();
        return fmt::format("API error {} {}: {}", f.status, f.code, f.message);
    }
    case Kind::MediaRejected: {
        auto const& r = *media_rejection();
        auto out = fmt::format("Media rejected ({}): {}", r.status, r.reason);
        if (r.detail)
            out += ": " + *r.detail;
        return out;
    }
    case Kind::Media:
        return "Media error: " + text_or_empty();
    case Kind::Unauthorized: {
        auto const& u = *unauthorized_info();
        return fmt::format("Unauthorized ({}): {}", u.code, u.message);
    }
    case Kind::Banned: {
        auto const& b = *ban_info();
        return fmt::format("Banned ({}): {}", b.kind, b.message);
    }
    case Kind::RateLimited:
        return "Rate limited";
    case Kind::RequestBlocked:
        return "Request blocked by Cloudflare";
    case Kind::NetworkBlocked:
        return "Request blocked before it reached the server";
    case Kind::SessionCleared:
        return "Signed out while the request was in flight";
    case Kind::NotInitialized:
        return "ApiClient not initialized";
    case Kind::Backup:
        return "Backup error: " + text_or_empty();
    case Kind::TokenExpired:
        return "Session token expired";
    case Kind::SignUpLimitReached:
        return "Sign-up limit reached";
    }
    // Reached only if m_kind holds a value outside the enum.
    return {};
}

std::string BanInfo::to_event_json() const
{
    // An ordered object keeps the members as listed, so moving a line changes the payload; the
    // sorted type used in to_json would put "automated" first.
    nlohmann::ordered_json out = {
        { "kind", kind },
        { "message", message },
        { "reason", optional_json(reason) },
        { "subReason", optional_json(sub_reason) },
        { "automated", optional_json(automated) },
        { "profileId", optional_json(profile_id) },
    };
    return out.dump();
}

}
