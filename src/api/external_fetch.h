#pragma once

// The page's fetch of an outside resource through the client's media path:
// only hosts allowed for media, the body capped at 4 MiB, any status an
// answer. The answer is the MessagePack record {status, body}.

#include "runtime/result.h"
#include "runtime/task.h"
#include "src/api/session_services.h"
#include "src/state/app_error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovix::session {

Task<Result<std::vector<uint8_t>, AppError>> fetch_external(SessionAppState&, std::string url, std::optional<std::string> range);

}
