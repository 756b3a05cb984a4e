#pragma once

// The browser sign-in's finishing commands, run against the session layer.

#include "src/api/session_services.h"
#include "src/lib/command_registry.h"
#include "src/signin/google_auth.h"

#include <memory>

namespace tovix::app {

void add_provider_commands(CommandRegistry& registry, std::shared_ptr<signin::GoogleAuth> auth, std::shared_ptr<session::SessionServices> services);

}
