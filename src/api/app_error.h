#pragma once

// The error record every command answers, and its display texts.
//
// FIXME: the shell owns this record; move it next to AppState when the shell
// lands and keep the session layer's uses as they are.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tovix::api {


struct BanInfo {
    std::string kind; // "underage" or "profile"
    std::string message;
    std::optional<std::string> reason;
    std::optional<std::string> sub_reason;
    std::optional<bool> automated;
    std::optional<std::string> profile_id;

    bool operator==(BanInfo const&) const = default;
};

struct AppError {
    enum class Kind {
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

    Kind kind { Kind::Http };
    std::string message; // the text of Http/Connect/Auth/..., the message of Api/Unauthorized
    uint16_t status { 0 }; // Api
    std::string code;      // Api, Unauthorized
    std::optional<BanInfo> ban;

    static AppError of(Kind kind, std::string message = {}) { return { kind, std::move(message), 0, {}, std::nullopt }; }
    static AppError api(uint16_t status, std::string code, std::string message) { return { Kind::Api, std::move(message), status, std::move(code), std::nullopt }; }
    static AppError banned(BanInfo info) { return { Kind::Banned, {}, 0, {}, std::move(info) }; }

    bool operator==(AppError const&) const = default;
};

std::string fmt_app_error(AppError const&);
nlohmann::ordered_json ban_info_json(BanInfo const&);
// The form the page receives: {"kind": ..., "message": ...}.
nlohmann::ordered_json app_error_json(AppError const&);

}
