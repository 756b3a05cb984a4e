#pragma once

// The shell's small commands: build and engine facts, the instance and
// disguise features (absent on this platform) and the real-time event log.

#include "src/lib/command_args.h"

#include <iosfwd>
#include <nlohmann/json.hpp>

namespace tovix {

// A command's outcome: its JSON answer, or the error value that rejects the
// page's call (an AppError object, or a plain string for argument errors).
// Answers keep their members in the order written: some records are defined
// by their key order.
using CommandJson = nlohmann::ordered_json;
using CommandOutcome = Result<CommandJson, CommandJson>;

CommandOutcome app_commit_hash(CommandArgs const&);
CommandOutcome runtime_context(CommandArgs const&);
CommandOutcome app_disguise_get(CommandArgs const&);
CommandOutcome app_disguise_set(CommandArgs const&);
CommandOutcome launch_child_instance(CommandArgs const&);
CommandOutcome rename_child_instance(CommandArgs const&);
CommandOutcome create_child_instance(CommandArgs const&);
CommandOutcome remove_child_instance(CommandArgs const&);
CommandOutcome list_child_instances(CommandArgs const&);
CommandOutcome ws_log_event(CommandArgs const&, std::ostream& log);

// "2.50.6" from the running WebKitGTK, or null when it cannot be read.
CommandOutcome webview_version(CommandJson version_text);

}
