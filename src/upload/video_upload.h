#pragma once

// The three video upload commands: one upload at a time, the optional edit,
// preparation, the size limit, then the file streamed through the strip plan
// to the service with progress over `onProgress`. The staged file and any
// edited copy are gone when a command ends.

#include "runtime/runtime.h"
#include "src/lib/command_registry.h"
#include "src/state/upload_lock.h"
#include "src/upload/video_prepare.h"
#include "tovix-api/src/client/api_client.h"

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace tovix::upload {

struct UploadCommandContext {
    RuntimeHandle runtime;
    // The staged folder, resolved anew for every call.
    std::function<Result<std::filesystem::path>()> staged_dir;
    // The installed service client, if any.
    std::function<std::optional<api::ApiClient>()> client;
    std::shared_ptr<UploadLock> lock;
    std::ostream* log;
};

// Without a `maxBodySize`, profile and chat videos are refused above this.
inline constexpr std::uint64_t default_video_upload_limit = 125'829'120;

std::string album_video_path(std::uint64_t album_id, PreparedVideo const&, bool announce);
std::string chat_video_path(std::optional<std::uint64_t> duration_ms, std::optional<std::uint64_t> length_ms, bool looping);
bool is_video_too_long(std::string_view body);
// A refusal's body as it is logged: lossy UTF-8, cut at 2,048 bytes.
std::string refusal_log_text(std::string_view body);

// The names the command table refused, if any.
std::vector<std::string> add_upload_commands(CommandRegistry&, UploadCommandContext);

}
