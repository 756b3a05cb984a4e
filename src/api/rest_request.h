#pragma once

// The page's generic request: a service path through the API client (common
// headers, the session, renewal, signing when asked) or an absolute http(s)
// URL through a plain client without any of the service's headers. The
// answer is the MessagePack record {status, body}.

#include "runtime/result.h"
#include "runtime/task.h"
#include "src/api/session_services.h"
#include "src/state/app_error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::session {

struct RestRequestArgs {
    std::string method;
    std::string path;
    std::optional<std::vector<uint8_t>> body;
    std::optional<std::string> content_type;
    bool unauthenticated { false };
    bool is_signed { false };
};

// An outside host that takes the connection and never answers must not
// keep the request open for ever.
inline constexpr std::chrono::seconds absolute_request_timeout { 120 };

// Upload progress records {phase, sent, total}.
using ProgressSink = std::function<void(nlohmann::json)>;

bool is_http_token(std::string_view);

// 82 a6"status" <uint> a4"body" <bin>
std::vector<uint8_t> serialize_rest_response(uint16_t status, std::string_view body);

// The MessagePack answer, or the error the page sees.
using RestAnswer = Result<std::vector<uint8_t>, AppError>;

// A runtime task: no thread is held while the request is in flight.
Task<RestAnswer> rest_request(SessionServices&, RestRequestArgs, ProgressSink progress);

}
