#pragma once

// Puts the shell's own thirteen commands into the command registry.

#include "src/lib/command_registry.h"
#include "src/lib/shell_commands.h"
#include "src/state/app_state.h"

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace tovix {

struct ShellCommandContext {
    std::shared_ptr<AppState> state;
    // The web engine's version ("2.50.6"); none when it cannot be read.
    std::function<std::optional<std::string>()> webview_version;
    // Where ws_log_event writes its lines.
    std::ostream* log { nullptr };
};

void add_shell_commands(CommandRegistry&, ShellCommandContext);

// Normalises the page's language, keeps it in `state` and applies it to the
// installed client; a language that does not normalise changes nothing.
CommandOutcome set_api_locale(AppState& state, CommandArgs const& args);

CommandOutcome get_server_config();

}
