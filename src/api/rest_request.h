#pragma once

// The page's generic request: a service path through the API client (common
// headers, the session, renewal, signing when asked) or an absolute http(s)
// URL through a plain client without any of the service's headers. The
// answer is the MessagePack record {status, body}.

#include "runtime/result.h"
#include "src/api/session_services.h"
#include "src/state/app_error.h"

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

// Upload progress records {phase, sent, total}.
using ProgressSink = std::function<void(nlohmann::json)>;

inline constexpr uint64_t progress_step_bytes = 262144;

bool is_http_token(std::string_view);

// 82 a6"status" <uint> a4"body" <bin>
std::vector<uint8_t> serialize_rest_response(uint16_t status, std::string_view body);

// Counts the bytes of a body as they are read for sending and reports every
// 256 KiB and once when the body is exhausted.
class UploadProgress {
public:
    UploadProgress(uint64_t total, ProgressSink sink)
        : m_total(total)
        , m_sink(std::move(sink))
    {
    }
    // One read of `bytes` bytes (0 when the body is exhausted).
    void on_read(uint64_t bytes);

private:
    void report();

    uint64_t m_total;
    uint64_t m_sent { 0 };
    uint64_t m_reported { 0 };
    ProgressSink m_sink;
};

Result<std::vector<uint8_t>, AppError> rest_request(SessionServices&, RestRequestArgs const&, ProgressSink progress);

}
