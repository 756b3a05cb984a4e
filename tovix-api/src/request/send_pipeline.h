#pragma once

// The layers a REST request passes: send_prepared (path check, device key),
// send_with_retry (proactive refresh, one resend after a 401, one after a
// signature rejection), send_request (one exchange). Also the renewal itself.
//
// Every call is a task on the client's runtime: waiting for the network, for
// the refresh lock or for the device-key slot suspends the task, never a
// thread. The references passed in must outlive the awaited task.

#include "tovix-api/src/auth/auth_state.h"
#include "tovix-api/src/client/api_core.h"

#include "runtime/task.h"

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

Task<ApiResult<RestResponse>> send_request(ApiCore&, PreparedRequest const&, std::optional<std::string> access_token);
Task<ApiResult<RestResponse>> send_unauthenticated(ApiCore&, PreparedRequest const&);

Task<ApiResult<LoginResult>> refresh_session(ApiCore&, AuthState&);
// The caller holds the refresh lock.
Task<bool> drive_refresh(ApiCore&, AuthState&, std::string reason);
Task<ApiResult<TokenSnapshot>> refresh_if_expiring(ApiCore&, AuthState&);
Task<ApiResult<TokenSnapshot>> token_for_resend(ApiCore&, AuthState&, TokenSnapshot previous);

Task<ApiResult<RestResponse>> send_with_retry(ApiCore&, PreparedRequest const&, AuthState*);
Task<ApiResult<>> register_device_key(ApiCore&, AuthState&);
Task<ApiResult<RestResponse>> send_prepared(ApiCore&, PreparedRequest const&, AuthState*);

}
