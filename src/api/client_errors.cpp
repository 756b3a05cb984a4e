/*
 * Refines a converted API error by the client's session; errors of kinds other than Auth pass
 * through without the session being read.
 */
#include "src/api/client_errors.h"

#include "src/state/app_error_from_api.h"

namespace tovix::session {

AppError to_app_error(api::ApiError const& error, api::ApiClient const& client)
{
    auto converted = app_error_from_api(error);
    if (converted.kind() != AppError::Kind::Auth)
        return converted;
    auto session = client.auth().session();
    if (!session)
        return AppError::plain(AppError::Kind::NotSignedIn);
    // An Auth error stays as it is only when the session still holds a token.
    if (!session->token)
        return AppError::plain(AppError::Kind::SessionStale);
    return converted;
}

}
