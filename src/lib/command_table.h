#pragma once

// The application commands the page can call by name, and how each runs.

#include <optional>
#include <span>
#include <string_view>

namespace tovix {

enum class CommandMode {
    // Runs on the main thread and answers before the dispatcher returns.
    Sync,
    // Runs as a detached task on the runtime.
    Async,
};

struct CommandEntry {
    std::string_view name;
    CommandMode mode;
};

std::span<CommandEntry const> command_table();

// Exact, case-sensitive lookup; unknown names give no result.
std::optional<CommandEntry> find_command(std::string_view name);

}
