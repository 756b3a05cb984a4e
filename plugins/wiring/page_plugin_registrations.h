#pragma once

// The page-side plugins as the framework registers them, in the order the
// program adds them: "os", "geolocation", "fs", "http", "sql", "opener",
// "dialog", then the core plugins the page calls, "path", "app", "window",
// "event", "resources". They share one resource table, one event registry
// and the access table that scopes each call. Threads: fs, http, opener and
// geolocation (GeoClue on the system bus) on the blocking pool; dialog and window on the main thread; sql on its
// own workers; the rest answer at once.
//
//   for (auto& plugin : plugins::page_plugin_registrations(deps))
//       TRY(builder.add_plugin(std::move(plugin)));
//   ...
//   // in the setup hook, once window "main" exists:
//   plugins::follow_window_focus(app, "main");

#include "framework/app.h"
#include "plugins/app/app_plugin.h"
#include "plugins/core/base_directory.h"
#include "plugins/dialog/dialog_plugin.h"
#include "plugins/geolocation/position_source.h"
#include "plugins/opener/opener_plugin.h"

#include <memory>
#include <string>
#include <vector>

namespace tovix::plugins {

struct PagePluginDeps {
    // What "plugin:app|..." reports, and the identifier the folders are named after.
    AppInfo app;
    // The program's access table: the scopes of fs, http and opener calls. Required.
    std::shared_ptr<access::AccessTable const> access;
    // The installed program's file name, for the resource folder.
    std::string binary_name { "tovix" };
    // The window whose focus "plugin:window|..." reports.
    std::string window_label { "main" };
    // Stand-ins for tests; the desktop's own (XDG folders through the
    // framework's paths, GIO and the file manager, GTK's file chooser,
    // GeoClue) when null.
    std::shared_ptr<PathResolver const> paths;
    std::shared_ptr<Desktop> desktop;
    std::shared_ptr<FileDialogs> dialogs;
    std::shared_ptr<PositionSource const> positions;
};

[[nodiscard]] std::vector<framework::PluginRegistration> page_plugin_registrations(PagePluginDeps deps);

// Main thread, once window `label` exists (windows made by the setup hook
// come after the plugins' set-up): from then on the window's focus changes
// reach the page as "window://focus-changed" {focused}. Calling it again for
// the same window changes nothing.
void follow_window_focus(framework::AppHandle const& app, std::string const& label = "main");

// The opener's page script: a primary-button click without Meta or Alt on an
// http, https, mailto or tel link that targets "_blank" (or with Ctrl or
// Shift held) goes to "plugin:opener|open_url" instead of the web view.
std::string const& opener_page_script();

}
