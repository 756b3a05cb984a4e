/*
 * Translates the API client's errors into the record the page reads, one switch case per kind.
 * Structured errors keep their fields, and text errors keep their text.
 */
#include "src/state/app_error_from_api.h"

namespace tovix {

AppError app_error_from_api(api::ApiError const& error)
{
    using Kind = api::ApiError::Kind;
    switch (error.kind()) {
    case Kind::Http:
        return AppError::http(error.text());
    case Kind::Connect:
        return AppError::connect(error.text());
    case Kind::Auth:
        return AppError::auth(error.text());
    case Kind::Timeout:
    case Kind::InvalidRequest:
    case Kind::MediaTooLarge:
        // Uses the display text because the page sees only Http here, so the message has to tell
        // these three apart.
        return AppError::http(error.display());
    case Kind::Api:
        return AppError::api({ .status = error.status(), .code = error.code(), .message = error.message() });
    case Kind::Unauthorized:
        return AppError::unauthorized({ .code = error.code(), .message = error.message() });
    case Kind::Banned: {
        auto const& ban = error.ban();
        // Any ban that is not Underage is reported as "profile".
        return AppError::banned({
            .kind = ban.kind == api::BanKind::Underage ? "underage" : "profile",
            .message = ban.message,
            .reason = ban.reason,
            .sub_reason = ban.sub_reason,
            .automated = ban.automated,
            .profile_id = ban.profile_id,
        });
    }
    case Kind::RateLimited:
        return AppError::plain(AppError::Kind::RateLimited);
    case Kind::Blocked:
        // Any blocker other than Cloudflare counts as NetworkBlocked.
        return AppError::plain(error.blocker_kind() == api::BlockerKind::Cloudflare ? AppError::Kind::RequestBlocked : AppError::Kind::NetworkBlocked);
    case Kind::SessionCleared:
        return AppError::plain(AppError::Kind::SessionCleared);
    }
    // Catches a kind that no case matches, still passing on its display text.
    return AppError::http(error.display());
}

}
