#pragma once

// The layers a REST request passes: send_prepared (path check, device key),
// send_with_retry (proactive refresh, one resend after a 401, one after a
// signature rejection), send_request (one exchange). Also the renewal itself.
//
// FIXME: these calls block their thread on the network and on locks; they
// become coroutines on the runtime once it is available.

#include "tovix-api/src/auth/auth_state.h"
#include "tovix-api/src/client/api_core.h"

#include <functional>
#include <string>

namespace tovix::api {

struct RestResponse {
    uint16_t status { 0 };
    std::string body;
};

struct TokenSnapshot {
    std::string access_token;
    std::optional<std::string> profile_id;
};

// Where warnings of this library go (target "tovix_api::auth"); none by default.
void set_warning_sink(std::function<void(std::string_view target, std::string_view message)>);

ApiResult<RestResponse> send_request(ApiCore&, PreparedRequest const&, std::optional<std::string_view> access_token);
ApiResult<RestResponse> send_unauthenticated(ApiCore&, PreparedRequest const&);

ApiResult<LoginResult> refresh_session(ApiCore&, AuthState&);
// The caller holds the refresh lock.
bool drive_refresh(ApiCore&, AuthState&, std::string_view reason);
ApiResult<TokenSnapshot> refresh_if_expiring(ApiCore&, AuthState&);
ApiResult<TokenSnapshot> token_for_resend(ApiCore&, AuthState&, TokenSnapshot const& previous);

ApiResult<RestResponse> send_with_retry(ApiCore&, PreparedRequest const&, AuthState*);
ApiResult<> register_device_key(ApiCore&, AuthState&);
ApiResult<RestResponse> send_prepared(ApiCore&, PreparedRequest const&, AuthState*);

}
