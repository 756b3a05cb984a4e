#pragma once

// The page's command `media_failure`: the last failure of a remote image or
// video URI, or null.

#include "src/lib/command_registry.h"
#include "src/media_proxy/media_context.h"

namespace tovix::media {

CommandJson media_failure(MediaProxy const&, std::string_view src);

void add_media_proxy_commands(CommandRegistry&, MediaContext);

}
