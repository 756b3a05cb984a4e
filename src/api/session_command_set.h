#pragma once

// Registers the page commands of the session and account layer, each with
// the mode the command table gives it. The services must outlive the registry.

#include "src/api/session_services.h"
#include "src/lib/command_registry.h"

namespace tovix::session {

// Names the registry refused (not in the command table, other mode, taken).
std::vector<std::string> add_session_commands(CommandRegistry&, SessionServices&);

}
