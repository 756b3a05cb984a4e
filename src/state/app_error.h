#pragma once

// AppError: the one error record the program's own commands answer to the
// page. The page reads its "kind" member; the display text goes into log lines.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

namespace tovix {

struct ApiFailure {
    uint16_t status { 0 };
    std::string code;
    std::string message;
};

struct MediaRejection {
    uint16_t status { 0 };
    std::string reason;
    std::optional<std::string> detail;
};

struct UnauthorizedInfo {
    std::string code;
    std::string message;
};

struct BanInfo {
    std::string kind; // "underage" or "profile"
    std::string message;
    std::optional<std::string> reason;
    std::optional<std::string> sub_reason;
    std::optional<bool> automated;
    std::optional<std::string> profile_id;

    // The payload of the "auth:banned" event: members in declaration order.
    std::string to_event_json() const;
};

class AppError {
public:
    // The order is the variant index; the names are what the page sees.
    enum class Kind : uint8_t {
        Http,
        Connect,
        Auth,
        NotSignedIn,
        SessionStale,
        Api,
        MediaRejected,
        Media,
        Unauthorized,
        Banned,
        RateLimited,
        RequestBlocked,
        NetworkBlocked,
        SessionCleared,
        NotInitialized,
        Backup,
        TokenExpired,
        SignUpLimitReached,
    };

    static AppError http(std::string text) { return { Kind::Http, std::move(text) }; }
    static AppError connect(std::string text) { return { Kind::Connect, std::move(text) }; }
    static AppError auth(std::string text) { return { Kind::Auth, std::move(text) }; }
    static AppError media(std::string text) { return { Kind::Media, std::move(text) }; }
    static AppError backup(std::string text) { return { Kind::Backup, std::move(text) }; }
    static AppError api(ApiFailure failure) { return { Kind::Api, std::move(failure) }; }
    static AppError media_rejected(MediaRejection rejection) { return { Kind::MediaRejected, std::move(rejection) }; }
    static AppError unauthorized(UnauthorizedInfo info) { return { Kind::Unauthorized, std::move(info) }; }
    static AppError banned(BanInfo info) { return { Kind::Banned, std::move(info) }; }
    // The variants without content: NotSignedIn, SessionStale, RateLimited,
    // RequestBlocked, NetworkBlocked, SessionCleared, NotInitialized,
    // TokenExpired, SignUpLimitReached.
    static AppError plain(Kind kind);

    Kind kind() const { return m_kind; }
    std::string_view kind_name() const;

    // The text of the text variants (Http, Connect, Auth, Media, Backup).
    std::string const* text() const { return std::get_if<std::string>(&m_content); }
    ApiFailure const* api_failure() const { return std::get_if<ApiFailure>(&m_content); }
    MediaRejection const* media_rejection() const { return std::get_if<MediaRejection>(&m_content); }
    UnauthorizedInfo const* unauthorized_info() const { return std::get_if<UnauthorizedInfo>(&m_content); }
    BanInfo const* ban_info() const { return std::get_if<BanInfo>(&m_content); }

    // {"kind": ..., "message": ...}; members in byte order of their names,
    // absent optional values written as null, no "message" for variants
    // without content.
    nlohmann::json to_json() const;

    // The one-line display text.
    std::string display() const;

private:
    using Content = std::variant<std::monostate, std::string, ApiFailure, MediaRejection, UnauthorizedInfo, BanInfo>;

    AppError(Kind kind, Content content)
        : m_kind(kind)
        , m_content(std::move(content))
    {
    }

    Kind m_kind;
    Content m_content;
};

}
