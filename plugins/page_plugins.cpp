/*
 * Builds the page's plugins and keeps them in one list, which name lookup and enumeration both
 * walk. The fs, http and resources plugins receive the same resource table, and the event plugin
 * the registry held here. Resolver, sink, window, desktop, dialogs and position source are the
 * caller's, so they must outlive this object.
 */
#include "plugins/page_plugins.h"

#include "plugins/event/event_plugin.h"
#include "plugins/fs/fs_plugin.h"
#include "plugins/geolocation/geolocation_plugin.h"
#include "plugins/http/http_plugin.h"
#include "plugins/os/os_plugin.h"
#include "plugins/path/path_plugin.h"
#include "plugins/sql/sql_plugin.h"

namespace tovix::plugins {

PagePlugins::PagePlugins(PagePluginSettings settings, PathResolver const& paths, EventSink& events, WindowState const& window,
    Desktop& desktop, FileDialogs& dialogs, PositionSource const& positions)
{
    m_plugins.push_back(std::make_unique<OsPlugin>());
    m_plugins.push_back(std::make_unique<GeolocationPlugin>(positions));
    m_plugins.push_back(std::make_unique<FsPlugin>(paths, m_resources));
    m_plugins.push_back(std::make_unique<HttpPlugin>(m_resources));
    m_plugins.push_back(std::make_unique<SqlPlugin>(paths));
    m_plugins.push_back(std::make_unique<OpenerPlugin>(desktop, paths));
    m_plugins.push_back(std::make_unique<DialogPlugin>(dialogs));
    m_plugins.push_back(std::make_unique<AppPlugin>(std::move(settings.app)));
    m_plugins.push_back(std::make_unique<EventPlugin>(m_event_registry, events));
    m_plugins.push_back(std::make_unique<PathPlugin>(paths));
    m_plugins.push_back(std::make_unique<WindowPlugin>(window));
    m_plugins.push_back(std::make_unique<ResourcesPlugin>(m_resources));
}

// The SQL workers finish their queued statements before the resource table
// and the registry go away.
PagePlugins::~PagePlugins()
{
    m_plugins.clear();
}

// Compares names exactly, one plugin after another. The pointer is borrowed and ends with this
// object; null means the name is unknown, which the caller has to answer itself.
Plugin* PagePlugins::find(std::string_view name) const
{
    for (auto const& plugin : m_plugins) {
        if (plugin->name() == name)
            return plugin.get();
    }
    return nullptr;
}

// Keeps construction order. The vector is a fresh copy, but its pointers are still owned by
// m_plugins.
std::vector<Plugin*> PagePlugins::all() const
{
    std::vector<Plugin*> plugins;
    for (auto const& plugin : m_plugins)
        plugins.push_back(plugin.get());
    return plugins;
}

}
