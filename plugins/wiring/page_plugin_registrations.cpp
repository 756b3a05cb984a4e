/*
 * Builds the page's plugins around one shared host and describes to the framework how each is to
 * be run. The host is made before the application exists, so whatever needs the application goes
 * through a slot that is read at the time of use. Each registration holds a share of the host,
 * which lives until the last one is gone. Focus tracking starts in the window plugin's set-up, or
 * later through follow_window_focus for windows that did not exist then.
 */
#include "plugins/wiring/page_plugin_registrations.h"

#include "plugins/page_plugins.h"
#include "plugins/wiring/app_event_sink.h"
#include "plugins/wiring/app_path_resolver.h"
#include "plugins/wiring/gtk_window_state.h"
#include "plugins/wiring/plugin_registration.h"

#include <array>
#include <utility>

namespace tovix::plugins {

namespace {

// Everything the registered plugins share; each registration's handler keeps it alive.
struct PagePluginHost {
    // Members are set in the order they are declared. paths reads deps.app.identifier before
    // plugins moves deps.app away, so plugins has to stay last.
    explicit PagePluginHost(PagePluginDeps& deps)
        : paths(deps.paths ? deps.paths : std::make_shared<AppPathResolver>(framework::AppPaths(deps.app.identifier, deps.binary_name)))
        , desktop(deps.desktop ? deps.desktop : std::make_shared<GioDesktop>())
        , dialogs(deps.dialogs ? deps.dialogs : std::make_shared<GtkFileDialogs>([app = app, label = deps.window_label]() -> GtkWindow* {
            // Asked when a dialog needs its parent, since neither application nor window exists
            // while the host is built.
            auto handle = app->get();
            return handle ? handle->gtk_window(label) : nullptr;
        }))
        , positions(deps.positions ? deps.positions : std::make_shared<GeoClueSource>())
        , events(app)
        , window(app, deps.window_label)
        , focus(std::make_shared<WindowFocus>(events))
        , plugins(PagePluginSettings { std::move(deps.app) }, *paths, events, window, *desktop, *dialogs, *positions)
    {
    }

    // Declared first because the dialogs, events and window below copy this pointer while they are
    // built.
    std::shared_ptr<framework::AppSlot> app = std::make_shared<framework::AppSlot>();
    std::shared_ptr<PathResolver const> paths;
    std::shared_ptr<Desktop> desktop;
    std::shared_ptr<FileDialogs> dialogs;
    std::shared_ptr<PositionSource const> positions;
    AppEventSink events;
    GtkWindowState window;
    std::shared_ptr<WindowFocus> focus;
    // Built from references to the members above, so it must be destroyed before them, which its
    // last place ensures.
    PagePlugins plugins;
};

}

std::vector<framework::PluginRegistration> page_plugin_registrations(PagePluginDeps deps)
{
    // Only deps.app is moved from by the host, so these two could be read at any point.
    auto access = deps.access;
    auto label = deps.window_label;
    auto host = std::make_shared<PagePluginHost>(deps);

    // The array order is the registration order. "sql" is marked Caller because it hands its work
    // to its own workers.
    constexpr std::array order {
        std::pair { "os", PluginThread::Caller },
        std::pair { "geolocation", PluginThread::Blocking },
        std::pair { "fs", PluginThread::Blocking },
        std::pair { "http", PluginThread::Blocking },
        std::pair { "sql", PluginThread::Caller },
        std::pair { "opener", PluginThread::Blocking },
        std::pair { "dialog", PluginThread::Main },
        std::pair { "path", PluginThread::Caller },
        std::pair { "app", PluginThread::Caller },
        std::pair { "window", PluginThread::Main },
        std::pair { "event", PluginThread::Caller },
        std::pair { "resources", PluginThread::Caller },
    };
    std::vector<framework::PluginRegistration> registrations;
    for (auto const& [name, thread] : order) {
        PluginWiring wiring;
        wiring.thread = thread;
        wiring.access = access;
        wiring.app = host->app;
        // What the page may write through fs bounds what these reach by
        // other means: sql keeps out of the web engine's files, the opener
        // shows only the page's own files.
        if (std::string_view(name) == "sql" || std::string_view(name) == "opener")
            wiring.file_scopes = FileScopes { "fs", "write_file" };
        if (std::string_view(name) == "opener")
            wiring.page_script = opener_page_script();
        if (std::string_view(name) == "window") {
            wiring.setup = [focus = host->focus, label](framework::AppHandle& app) -> Result<> {
                // Stored under its type so that follow_window_focus can find the same object
                // later.
                app.states().manage<WindowFocus>(focus);
                // Windows the build made already are followed now; the
                // setup hook's windows through follow_window_focus.
                follow_focus(app.gtk_window(label), focus);
                return {};
            };
        }
        // The registration shares ownership of the host, through the plugin.
        std::shared_ptr<Plugin> plugin(host, host->plugins.find(name));
        registrations.push_back(plugin_registration(std::move(plugin), std::move(wiring)));
    }
    return registrations;
}

void follow_window_focus(framework::AppHandle const& app, std::string const& label)
{
    // Does nothing if the window plugin's set-up has not stored a WindowFocus. Repeated calls are
    // caught by the mark that follow_focus leaves on the window.
    if (auto focus = app.states().try_get<WindowFocus>())
        follow_focus(app.gtk_window(label), std::move(focus));
}

std::string const& opener_page_script()
{
    static std::string const script = R"js((function () {
  'use strict';
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var node = event.target;
    var link = node && typeof node.closest === 'function' ? node.closest('a[href]') : null;
    if (!link || typeof link.href !== 'string') return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch (error) {
      return;
    }
    if (schemes.indexOf(url.protocol) < 0) return;
    var internals = window.__TOVIX_INTERNALS__;
    if (!internals || typeof internals.invoke !== 'function') return;
    event.preventDefault();
    Promise.resolve()
      .then(function () { return internals.invoke('plugin:opener|open_url', { url: url.href }); })
      .catch(function () {});
  });
})();
)js";
    return script;
}

}
