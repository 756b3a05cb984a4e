#pragma once

// Fetching a bundle: a GET with retries on a back-off measured on the
// runtime's clock, a size limit checked before and while the body arrives,
// and a progress report after every piece.

#include "runtime/clock.h"
#include "runtime/result.h"
#include "runtime/task.h"
#include "updater/hotswap_config.h"
#include "updater/hotswap_error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tovix::api {
class StreamingHttp;
}

namespace tovix::updater {

struct FetchSettings {
    std::uint32_t max_retries { 3 };
    std::uint64_t max_bundle_size { 536870912 };
    // Redirects may then lead only to https addresses.
    bool require_https { true };
};

// Bytes received so far, and the announced length when there is one.
using FetchProgress = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

// The wait before attempt `attempt` (1 and up): 1, 2, 4, 8, 16, 16... seconds.
std::chrono::seconds retry_delay(std::uint32_t attempt);

// The whole bundle, or the last attempt's failure.
Task<Result<std::string, HotswapError>> fetch_bundle(api::StreamingHttp&, Clock&, std::string url, HeaderMap headers,
    FetchSettings, FetchProgress);

}
