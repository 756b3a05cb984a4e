#pragma once

// The one error type of the service API client. Display texts are part of the
// interface: the session layer shows them in events and logs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::api {

enum class StallKind : uint8_t {
    UploadStalled,
    NoResponse,
    ResponseStalled,
    TransferTooSlow,
};

enum class BlockerKind : uint8_t {
    Cloudflare,
    NetworkEdge,
};

enum class BanKind : uint8_t {
    Profile,
    Underage,
};

std::string_view stall_kind_text(StallKind);
std::string_view blocker_kind_text(BlockerKind);
std::string_view ban_kind_text(BanKind);

struct BanNotice {
    BanKind kind { BanKind::Profile };
    std::string message;
    std::optional<std::string> reason;
    std::optional<std::string> sub_reason;
    std::optional<bool> automated;
    std::optional<std::string> profile_id;

    // "{kind}: {message}"
    std::string text() const;
    bool operator==(BanNotice const&) const = default;
};

class ApiError {
public:
    // The order is the variant index other layers map by.
    enum class Kind : uint8_t {
        Http,
        Connect,
        Timeout,
        Auth,
        Api,
        Unauthorized,
        Banned,
        RateLimited,
        Blocked,
        InvalidRequest,
        SessionCleared,
        MediaTooLarge,
    };

    static ApiError http(std::string text) { return ApiError(Kind::Http, std::move(text)); }
    static ApiError connect(std::string text) { return ApiError(Kind::Connect, std::move(text)); }
    static ApiError timeout(StallKind kind);
    static ApiError auth(std::string text) { return ApiError(Kind::Auth, std::move(text)); }
    static ApiError api(std::string code, std::string message, uint16_t status);
    static ApiError unauthorized(std::string code, std::string message);
    static ApiError banned(BanNotice notice);
    static ApiError rate_limited() { return ApiError(Kind::RateLimited, {}); }
    static ApiError blocked(BlockerKind kind);
    static ApiError invalid_request(std::string text) { return ApiError(Kind::InvalidRequest, std::move(text)); }
    static ApiError session_cleared() { return ApiError(Kind::SessionCleared, {}); }
    static ApiError media_too_large(uint64_t limit);

    Kind kind() const { return m_kind; }
    // The text of Http, Connect, Auth and InvalidRequest; the code of Api and Unauthorized.
    std::string const& text() const { return m_text; }
    std::string const& code() const { return m_text; }
    std::string const& message() const { return m_message; }
    uint16_t status() const { return m_status; }
    StallKind stall_kind() const { return m_stall; }
    BlockerKind blocker_kind() const { return m_blocker; }
    BanNotice const& ban() const { return m_ban; }
    uint64_t limit() const { return m_limit; }

    // The display text, e.g. "API error 503 unknown: unknown error".
    std::string display() const;

    bool operator==(ApiError const&) const = default;

private:
    ApiError(Kind kind, std::string text)
        : m_kind(kind)
        , m_text(std::move(text))
    {
    }

    Kind m_kind;
    std::string m_text;
    std::string m_message;
    uint16_t m_status { 0 };
    StallKind m_stall { StallKind::NoResponse };
    BlockerKind m_blocker { BlockerKind::Cloudflare };
    BanNotice m_ban;
    uint64_t m_limit { 0 };
};

template<typename T = void>
using ApiResult = std::expected<T, ApiError>;

// What the HTTP layer knows about a failed exchange.
struct TransportFailure {
    enum class Class : uint8_t {
        Connect,
        // A time-out while sending or waiting for the response head.
        TimeoutBeforeHead,
        // A time-out while the body was being read.
        TimeoutInBody,
        Other,
    };
    Class klass { Class::Other };
    std::string text;
};

ApiError api_error_from_transport(TransportFailure const&);

std::optional<BlockerKind> detect_blocker(uint16_t status, std::string_view body);

struct StatusAndBody {
    uint16_t status { 0 };
    std::string body;
};

// The answer unchanged, or Blocked when an edge page answered.
ApiResult<StatusAndBody> check_blocked(uint16_t status, std::string body);

// Turns a non-success answer into an error; never fails.
ApiError map_error_response(std::string_view body, uint16_t status);
inline ApiError api_error_from_response(uint16_t status, std::string_view body) { return map_error_response(body, status); }

// The short message of an error answer: "title: detail", a cut text or an HTML summary.
std::string error_message_of(std::string_view body);

ApiResult<> require_leading_slash(std::string_view path);

}
