#pragma once

// How a client's error reaches the page when the session state matters: an
// auth error means "not signed in" when the client holds no session and "the
// session could not be renewed" when it holds one without a token.

#include "src/state/app_error.h"
#include "tovix-api/src/client/api_client.h"

namespace tovix::session {

AppError to_app_error(api::ApiError const&, api::ApiClient const&);

}
