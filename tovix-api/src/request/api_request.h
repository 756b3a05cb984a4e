#pragma once

// A REST request as command code describes it: method, path, body and
// whether it goes without the session. Builder failures are kept and
// reported by execute_request, which then sends nothing. Also the readers of
// typed answers.

#include "tovix-api/src/auth/auth_state.h"
#include "tovix-api/src/client/api_core.h"
#include "tovix-api/src/request/send_pipeline.h"

#include "runtime/task.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace tovix::api {

class ApiRequest {
public:
    ApiRequest(std::shared_ptr<ApiCore>, std::shared_ptr<AuthState>, std::string method, std::string path);

    // The value written compactly, object members in byte order of their names.
    ApiRequest json(nlohmann::json const& record) &&;
    ApiRequest signed_bytes(std::string content_type, std::string bytes) &&;
    // A body read from `source` while it is sent, under the stall watchdog.
    ApiRequest stream(std::string content_type, std::shared_ptr<BodySource const> source) &&;
    // As stream, signed with the device key over the source's SHA-256,
    // which is computed once however often the request is sent.
    ApiRequest signed_stream(std::string content_type, std::shared_ptr<BodySource const> source) &&;
    // Sent without the session: no access token, no refresh, no resend after a 401.
    ApiRequest unauthenticated() &&;

    std::string const& method() const { return m_method; }
    std::string const& path() const { return m_path; }
    bool is_unauthenticated() const { return m_unauthenticated; }

private:
    friend Task<ApiResult<RestResponse>> execute_request(ApiRequest);

    std::shared_ptr<ApiCore> m_core;
    std::shared_ptr<AuthState> m_auth;
    std::string m_method;
    std::string m_path;
    std::variant<RequestBody, ApiError> m_body { RequestBody::none() };
    bool m_unauthenticated { false };
};

// The request's stored builder error, or the answer of send_prepared (any status).
Task<ApiResult<RestResponse>> execute_request(ApiRequest);

// Compact JSON text with object members in byte order; InvalidRequest when the value cannot be written.
ApiResult<std::string> write_json_body(nlohmann::json const&);

// A 2xx answer decoded by `decode` (text -> std::expected<T, std::string>),
// whose message becomes Http; any other status the error map_error_response gives.
template<typename Decode>
auto read_json_answer(RestResponse const& answer, Decode&& decode) -> ApiResult<typename decltype(decode(std::string_view {}))::value_type>
{
    if (answer.status < 200 || answer.status > 299)
        return std::unexpected(map_error_response(answer.body, answer.status));
    auto decoded = decode(std::string_view(answer.body));
    if (!decoded)
        return std::unexpected(ApiError::http(decoded.error()));
    return std::move(*decoded);
}

// The answer's body as strict JSON (any value).
std::expected<nlohmann::json, std::string> decode_json_value(std::string_view);

// An unauthenticated request with an optional JSON body, its answer decoded
// as read_json_answer does.
Task<ApiResult<nlohmann::json>> get_public_json(ApiCore&, std::string method, std::string path, std::optional<nlohmann::json> body,
    std::optional<DeviceInfoRequirement>);

}
