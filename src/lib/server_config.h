#pragma once

// The answer of get_server_config: where the service lives and the page's
// push-registration settings.

#include "src/lib/shell_commands.h"
#include "tovix/outside_services.h"

#include <string>

namespace tovix {

struct PushSettings {
    std::string project_id;
    std::string application_id;
    std::string api_key;
    std::string sender_id;
};

// The push settings compiled into this build.
PushSettings built_in_push_settings();

// {"apiBase", "mediaBase", "fcm"} in this order; "fcm" is null when any of
// the four push values is empty once trimmed. Given the outside services
// (test and demo builds only), a fourth member "outside" names their bases:
// a release page keeps its built-in production hosts.
CommandJson server_config(std::string const& api_base, std::string const& media_base, PushSettings const& push,
    build_settings::OutsideServices const* outside = nullptr);

// The page's view of the outside services: each base by its page name.
CommandJson outside_services_json(build_settings::OutsideServices const& outside);

}
