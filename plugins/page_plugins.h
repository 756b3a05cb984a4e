#pragma once

// All page-side plugins of the desktop program, built with the program's
// scopes and sharing one resource table and one event registry.
//
// The framework adapter registers each plugin of all() under its name(),
// sends calls that passed the access table to invoke(), and answers a call
// whose plugin find() does not know with command_not_found(). Plugins run on
// the thread that calls them, except sql (its own workers) and dialog (main
// thread, answers later): fs, http and opener block, so the adapter runs
// them on the blocking pool; dialog and window run on the main thread.

#include "plugins/app/app_plugin.h"
#include "plugins/core/base_directory.h"
#include "plugins/core/event_sink.h"
#include "plugins/core/resource_table.h"
#include "plugins/dialog/dialog_plugin.h"
#include "plugins/event/event_registry.h"
#include "plugins/geolocation/position_source.h"
#include "plugins/opener/opener_plugin.h"
#include "plugins/window/window_plugin.h"

#include <memory>

namespace tovix::plugins {

// The hosts the fs, http and opener plugins may reach come with each call
// (Call::scopes, from the access table), not from here.
struct PagePluginSettings {
    AppInfo app;
};

class PagePlugins {
public:
    PagePlugins(PagePluginSettings settings, PathResolver const& paths, EventSink& events, WindowState const& window,
        Desktop& desktop, FileDialogs& dialogs, PositionSource const& positions);
    ~PagePlugins();

    Plugin* find(std::string_view name) const;
    std::vector<Plugin*> all() const;
    EventRegistry& event_registry() { return m_event_registry; }
    ResourceTable& resources() { return m_resources; }

private:
    ResourceTable m_resources;
    EventRegistry m_event_registry;
    std::vector<std::unique_ptr<Plugin>> m_plugins;
};

}
