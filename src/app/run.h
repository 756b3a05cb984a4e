#pragma once

// The program's start-up: credential store, application context, updater,
// plugins, state objects, media scheme, setup hook and dispatcher, then the
// GTK event loop. Every step that fails stops the process with its message
// on standard error and exit status 101; nothing is retried.

#include "runtime/result.h"
#include "src/app/app_context.h"
#include "src/app/setup_hook.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>

namespace tovix::app {

inline constexpr int s_startup_failure_status = 101;
inline constexpr std::size_t s_context_stack_size = 8 * 1024 * 1024;

// The steps a test build can replace to make a start-up step fail. The
// program itself always runs with the defaults.
struct StartupSteps {
    // Creates the kernel key store and makes it the process default.
    std::function<Result<void>()> install_key_store;
    // Runs on the context thread.
    std::function<AppContext()> build_context;
    std::size_t context_stack_size { s_context_stack_size };
    SetupServices services;
};

StartupSteps default_startup_steps();

// What the process decided before any thread existed.
struct EarlyStart {
    std::optional<std::filesystem::path> video_extension_folder;
};

// Must run first in main, while the process has one thread: it sets the
// media pipeline's allow-list in the environment.
EarlyStart prepare_process();

// Returns the exit status once the main window has closed.
int run(EarlyStart early, StartupSteps steps);

// Writes `message` and a line break to standard error and ends the process
// with status 101.
[[noreturn]] void stop_startup(std::string const& message);

}
