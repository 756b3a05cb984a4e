#pragma once

// The music service's access token for the page's track search. The
// installation's client credentials stay on this side: the page only ever
// holds the short-lived token this exchange answers.

#include "src/api/session_services.h"
#include "src/state/app_error.h"

#include <nlohmann/json.hpp>
#include <string>

namespace tovix::session {

struct MusicCredentials {
    std::string accounts_origin;
    std::string client_id;
    std::string client_secret;
};

// The build's own music service and credentials.
MusicCredentials built_in_music_credentials();

// {accessToken, expiresIn} from the service's client-credentials exchange.
Task<Result<nlohmann::ordered_json, AppError>> music_token(SessionServices&, MusicCredentials);

}
