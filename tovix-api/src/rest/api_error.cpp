/*
 * Turns failed transports, HTTP answers and bad request paths into ApiError values, and renders
 * those as text. An answer is first tested by detect_blocker, so that a page from a proxy in front
 * of the service is not read as a service error. What remains is parsed as JSON for its code,
 * title and detail, and a shortened form of the body serves as message when there is no usable
 * title. Malformed, non-JSON and empty bodies still give an error with a message. The functions
 * share no state.
 */
#include "tovix-api/src/rest/api_error.h"

#include "tovix-api/src/rest/text.h"

#include <nlohmann/json.hpp>

namespace tovix::api {

// display() appends this phrase to "timed out: ", so each text must read on from there.
std::string_view stall_kind_text(StallKind kind)
{
    switch (kind) {
    case StallKind::UploadStalled: return "the upload stopped moving";
    case StallKind::NoResponse: return "no response in time";
    case StallKind::ResponseStalled: return "the response stopped moving";
    case StallKind::TransferTooSlow: return "the transfer did not finish in time";
    }
    return "";
}

std::string_view blocker_kind_text(BlockerKind kind)
{
    return kind == BlockerKind::Cloudflare ? "Cloudflare" : "network edge";
}

std::string_view ban_kind_text(BanKind kind)
{
    return kind == BanKind::Underage ? "Underage" : "Profile";
}

std::string BanNotice::text() const
{
    return std::string(ban_kind_text(kind)) + ": " + message;
}

// Leaves the text empty, because display() takes the wording from the stall kind. Fields that a
// kind does not use keep their defaults, which matters since operator== compares them all.
ApiError ApiError::timeout(StallKind kind)
{
    ApiError error(Kind::Timeout, {});
    error.m_stall = kind;
    return error;
}

// The code is stored in m_text, which both text() and code() return. With "x", "Busy" and 503,
// display() gives "API error 503 x: Busy".
ApiError ApiError::api(std::string code, std::string message, uint16_t status)
{
    ApiError error(Kind::Api, std::move(code));
    error.m_message = std::move(message);
    error.m_status = status;
    return error;
}

// Stores no status, so status() stays 0 although map_error_response picks this kind for a 401.
ApiError ApiError::unauthorized(std::string code, std::string message)
{
    ApiError error(Kind::Unauthorized, std::move(code));
    error.m_message = std::move(message);
    return error;
}

// The message stays inside the notice; message() is empty for this kind.
ApiError ApiError::banned(BanNotice notice)
{
    ApiError error(Kind::Banned, {});
    error.m_ban = std::move(notice);
    return error;
}

ApiError ApiError::blocked(BlockerKind kind)
{
    ApiError error(Kind::Blocked, {});
    error.m_blocker = kind;
    return error;
}

ApiError ApiError::media_too_large(uint64_t limit)
{
    ApiError error(Kind::MediaTooLarge, {});
    error.m_limit = limit;
    return error;
}

std::string ApiError::display() const
{
    switch (m_kind) {
    case Kind::Http: return "HTTP error: " + m_text;
    case Kind::Connect: return "could not connect: " + m_text;
    case Kind::Timeout: return "timed out: " + std::string(stall_kind_text(m_stall));
    case Kind::Auth: return "auth error: " + m_text;
    case Kind::Api: return "API error " + std::to_string(m_status) + " " + m_text + ": " + m_message;
    case Kind::Unauthorized: return "unauthorized (" + m_text + "): " + m_message;
    case Kind::Banned: return "banned: " + m_ban.text();
    case Kind::RateLimited: return "rate limited";
    case Kind::Blocked: return "blocked before reaching the API (" + std::string(blocker_kind_text(m_blocker)) + ")";
    case Kind::InvalidRequest: return "invalid request: " + m_text;
    case Kind::SessionCleared: return "session was cleared while the request was in flight";
    case Kind::MediaTooLarge: return "media body exceeds " + std::to_string(m_limit) + " bytes";
    }
    // Reached just by a value outside the enum, as each enumerator returns above.
    return {};
}

// The two time-out classes drop the failure's text and keep just the stall kind; Other leaves the
// switch and becomes a plain HTTP error.
ApiError api_error_from_transport(TransportFailure const& failure)
{
    switch (failure.klass) {
    case TransportFailure::Class::Connect: return ApiError::connect(failure.text);
    case TransportFailure::Class::TimeoutBeforeHead: return ApiError::timeout(StallKind::NoResponse);
    case TransportFailure::Class::TimeoutInBody: return ApiError::timeout(StallKind::ResponseStalled);
    case TransportFailure::Class::Other: break;
    }
    return ApiError::http(failure.text);
}

// Works in two steps: challenge markers count for any status outside 200-299, while the looser
// guess below needs a 403 whose body is not JSON. So "<p>denied</p>" gives NetworkEdge with 403
// and nothing with 503.
std::optional<BlockerKind> detect_blocker(uint16_t status, std::string_view body)
{
    if (status >= 200 && status <= 299)
        return std::nullopt;
    std::string text = utf8_lossy(body);
    if (text.find("_cf_chl_opt") != std::string::npos || text.find("/cdn-cgi/challenge-platform/") != std::string::npos)
        return BlockerKind::Cloudflare;
    if (status != 403 || body.empty())
        return std::nullopt;
    // A body of blanks alone trims to empty and counts as no blocker, like an empty one.
    std::string_view trimmed = trim_ascii(body);
    if (trimmed.empty() || is_json_value(trimmed))
        return std::nullopt;
    for (std::string_view marker : { "Attention Required! | Cloudflare", "Sorry, you have been blocked", "/cdn-cgi/" }) {
        if (text.find(marker) != std::string::npos)
            return BlockerKind::Cloudflare;
    }
    // No Cloudflare marker, yet a 403 with a non-JSON body: some other intermediary is assumed to
    // have answered.
    return BlockerKind::NetworkEdge;
}

// A result with a value does not mean success: an unblocked 404 passes through too, so the caller
// still has to look at the status.
ApiResult<StatusAndBody> check_blocked(uint16_t status, std::string body)
{
    if (auto kind = detect_blocker(status, body))
        return std::unexpected(ApiError::blocked(*kind));
    return StatusAndBody { status, std::move(body) };
}

namespace {

nlohmann::json parse_document(std::string_view body)
{
    // Tests syntax and nesting depth before a tree is built. The discarded value is not an object,
    // so string_member then finds nothing and callers need no separate check.
    if (!is_json_value(body))
        return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(body, nullptr, false);
}

std::optional<std::string> string_member(nlohmann::json const& object, char const* name)
{
    if (!object.is_object())
        return std::nullopt;
    auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// Takes decoded, trimmed text, while raw_length is the size of the body as received. The 18-byte
// body "<title>Bad</title>" gives: non-JSON response (html, 18 bytes, title: "Bad").
std::string html_summary(std::string_view text, size_t raw_length)
{
    std::string prefix = "non-JSON response (html, " + std::to_string(raw_length) + " bytes";
    size_t open = find_ascii_nocase(text, "<title");
    if (open != std::string_view::npos) {
        // Skips the 6 characters of "<title" and looks for the closing bracket, so a tag with
        // attributes works as well.
        size_t close_angle = text.find('>', open + 6);
        if (close_angle != std::string_view::npos) {
            size_t end = find_ascii_nocase(text, "</title>", close_angle + 1);
            if (end != std::string_view::npos) {
                auto title = first_scalars(trim_unicode(text.substr(close_angle + 1, end - close_angle - 1)), 100);
                if (!title.empty())
                    return prefix + ", title: " + debug_quote(title) + ")";
            }
        }
    }
    return prefix + ")";
}

// Prefers "title: detail", then the title alone. A detail without a title is not used by itself:
// such a document falls through to the body text, as does a title of blanks.
std::string message_from(nlohmann::json const& document, std::string_view body)
{
    if (auto title = string_member(document, "title")) {
        auto trimmed_title = trim_unicode(*title);
        if (!trimmed_title.empty()) {
            if (auto detail = string_member(document, "detail")) {
                auto trimmed_detail = trim_unicode(*detail);
                if (!trimmed_detail.empty())
                    return std::string(trimmed_title) + ": " + std::string(trimmed_detail);
            }
            return std::string(trimmed_title);
        }
    }
    // Decoding comes first because trim_unicode and cut_at_char_boundary rely on valid UTF-8.
    std::string decoded = utf8_lossy(body);
    std::string_view text = trim_unicode(decoded);
    if (text.empty())
        return "unknown error";
    bool html = text.front() == '<' || find_ascii_nocase(text, "<html") != std::string_view::npos
        || find_ascii_nocase(text, "<!doctype") != std::string_view::npos;
    if (html)
        return html_summary(text, body.size());
    // The limit is in bytes and excludes the dots: 300 ASCII characters become 256 plus "...".
    if (text.size() > 256)
        return std::string(cut_at_char_boundary(text, 256)) + "...";
    return std::string(text);
}

}

std::string error_message_of(std::string_view body)
{
    return message_from(parse_document(body), body);
}

// The order decides: a blocker wins over everything, a ban code wins over the status, and just
// then do 401 and 429 get their own kinds. A 401 with code "account_banned" is therefore Banned,
// not Unauthorized.
ApiError map_error_response(std::string_view body, uint16_t status)
{
    if (auto kind = detect_blocker(status, body))
        return ApiError::blocked(*kind);
    auto document = parse_document(body);
    std::string code = string_member(document, "code").value_or("unknown");
    std::string message = message_from(document, body);
    if (code == "account_banned") {
        BanNotice notice;
        notice.message = std::move(message);
        // The notice keeps its defaults when the "ban" object is absent, so the kind is Profile
        // and the optional fields stay empty.
        if (document.is_object() && document.contains("ban") && document["ban"].is_object()) {
            auto const& ban = document["ban"];
            if (auto underage = ban.find("underage"); underage != ban.end() && underage->is_boolean() && underage->get<bool>())
                notice.kind = BanKind::Underage;
            notice.reason = string_member(ban, "reason");
            notice.sub_reason = string_member(ban, "subReason");
            // A value that is not a boolean leaves the field unset, which keeps "not stated" apart
            // from false.
            if (auto automated = ban.find("automated"); automated != ban.end() && automated->is_boolean())
                notice.automated = automated->get<bool>();
            notice.profile_id = string_member(ban, "profileId");
        }
        return ApiError::banned(std::move(notice));
    }
    if (status == 401)
        return ApiError::unauthorized(std::move(code), std::move(message));
    // RateLimited has no room for the code and message, so both are dropped here.
    if (status == 429)
        return ApiError::rate_limited();
    return ApiError::api(std::move(code), std::move(message), status);
}

// An empty path fails too, and is reported as got "".
ApiResult<> require_leading_slash(std::string_view path)
{
    if (!path.empty() && path.front() == '/')
        return {};
    return std::unexpected(ApiError::invalid_request("request path must begin with '/', got " + debug_quote(path)));
}

}
