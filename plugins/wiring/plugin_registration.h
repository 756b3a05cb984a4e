#pragma once

// Turns a page-side plugin into the framework's plugin registration: the
// call's arguments (or raw body) and scopes become a Call, the plugin's one
// answer becomes the bridge's JSON, bytes or error answer (the error's
// message text, as a JSON string), on the thread the plugin needs.

#include "framework/app.h"
#include "plugins/core/plugin.h"
#include "framework/app_slot.h"

#include <memory>

namespace tovix::plugins {

enum class PluginThread {
    // The bridge's own thread (main): for plugins that answer at once or
    // hand the work to threads of their own.
    Caller,
    // The runtime's blocking pool: for plugins that wait on disk, network or D-Bus.
    Blocking,
    // The main thread, for plugins that touch GTK.
    Main,
};

struct PluginWiring {
    PluginThread thread { PluginThread::Caller };
    // Where each call's scopes come from; null for plugins that read none.
    std::shared_ptr<access::AccessTable const> access;
    // Filled by the registration's set-up; shared by the plugins of one app.
    std::shared_ptr<framework::AppSlot> app = std::make_shared<framework::AppSlot>();
    // File scopes the calls carry as well (see FileScopes).
    std::optional<FileScopes> file_scopes;
    std::string page_script;
    // Runs in the registration's set-up, after the application is known.
    std::function<Result<>(framework::AppHandle&)> setup;
};

// `plugin` is kept alive by the registration's handler.
framework::PluginRegistration plugin_registration(std::shared_ptr<Plugin> plugin, PluginWiring wiring);

// Answers `responder` with `result`: JSON, bytes, or the error's message as
// a JSON string.
void answer_invocation(framework::Responder responder, CommandResult result);

}
