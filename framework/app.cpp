/*
 * Implements the public face of the framework as thin wrappers around one shared AppCore. The
 * builder collects plugins, schemes, scripts and hooks in the core, and build then moves the core
 * out, runs its build step and wraps it in an App. Handles are copies of the same shared pointer,
 * so they all reach the same windows, state and settings. Entering the GTK loop through App::run
 * comes last, once a main window exists.
 */
#include "framework/app.h"

#include "framework/app_core.h"
#include "framework/bridge_protocol.h"

#include <algorithm>
#include <cstdio>
#include <gtk/gtk.h>

namespace tovix::framework {

namespace {

bool is_plugin_name_character(char c)
{
    // Names end up inside "plugin:NAME|cmd", so the separators ':' and '|' must stay out of them.
    // Upper-case letters are refused too.
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}

bool is_reserved_plugin_name(std::string_view name)
{
    // "core" is the framework's own namespace.
    return name == "core";
}

AppHandle::AppHandle(std::shared_ptr<detail::AppCore> core)
    : m_core(std::move(core))
{
}

StateRegistry& AppHandle::states() const { return m_core->states; }
RuntimeHandle AppHandle::runtime() const { return m_core->runtime; }
AppSettings const& AppHandle::settings() const { return m_core->settings; }
AppPaths const& AppHandle::paths() const { return m_core->paths; }

void AppHandle::emit_ordered(std::string const& event, OrderedJson payload) const
{
    m_core->emit_ordered(event, std::move(payload));
}

void AppHandle::emit(std::string const& event, Json payload) const
{
    m_core->emit(event, std::move(payload));
}

void AppHandle::run_on_main(std::function<void()> work) const
{
    m_core->run_on_main(std::move(work));
}

bool AppHandle::with_webview(std::string const& label, std::function<void(WebKitWebView*)> work) const
{
    // True means only that the window existed at this moment, not that the work has run.
    if (!m_core->has_window(label))
        return false;
    // The window is looked up again on the main thread, because it may have closed before the work
    // gets its turn; the work is then dropped silently. Capturing the core by shared pointer keeps
    // it alive until then.
    m_core->run_on_main([core = m_core, label, work = std::move(work)] {
        if (auto* window = core->find_window(label))
            work(window->view->webview());
    });
    return true;
}

void AppHandle::evaluate_script(std::string const& label, std::string script) const
{
    m_core->deliver(label, 0, std::move(script));
}

Result<> AppHandle::create_window(WindowSettings const& settings) const
{
    return m_core->create_window(settings);
}

GtkWindow* AppHandle::gtk_window(std::string const& label) const
{
    auto* window = m_core->find_window(label);
    // Null when no window has this label. The caller gets no reference of its own, so the pointer
    // must not be kept beyond the window's life.
    return window ? window->window : nullptr;
}

void AppHandle::set_web_extensions_directory(std::filesystem::path const& directory) const
{
    // The path is stored for the case where no web context exists yet, and passed on directly when
    // one does.
    m_core->extension_directory = directory;
    if (m_core->context)
        m_core->context->set_web_extensions_directory(directory);
}

App::App(AppHandle handle)
    : m_handle(std::move(handle))
{
}

int App::run()
{
    auto const& core = m_handle.core();
    // Both the build and the setup hook can create the main window, so it is checked only here.
    // Without one, the loop would start with no main window whose closing could end it.
    if (!core->has_window(core->main_label())) {
        std::fprintf(stderr, "[app] there is no window %s to run\n", core->main_label().c_str());
        return 1;
    }
    gtk_main();
    return 0;
}

AppBuilder::AppBuilder(AppSettings settings, RuntimeHandle runtime)
    : m_core(std::make_shared<detail::AppCore>(std::move(settings), std::move(runtime)))
{
}

AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;

Result<> AppBuilder::add_plugin(PluginRegistration plugin)
{
    auto refuse = [](std::string reason) { return fail(Error::invalid_argument("valid plugin: " + reason)); };
    // Needs its own check, since all_of is true for an empty name. The checks stop at the first
    // failure and the plugin is stored only after the last one, so a refusal leaves the list
    // unchanged.
    if (plugin.name.empty())
        return refuse("the plugin name is empty");
    if (is_reserved_plugin_name(plugin.name))
        return refuse("the name \"" + plugin.name + "\" is reserved");
    if (!std::all_of(plugin.name.begin(), plugin.name.end(), is_plugin_name_character))
        return refuse("the plugin name \"" + plugin.name + "\" may hold only a-z, 0-9, - and _");
    auto& plugins = m_core->plugins;
    if (std::any_of(plugins.begin(), plugins.end(), [&](auto const& p) { return p.name == plugin.name; }))
        return refuse("a plugin named \"" + plugin.name + "\" is already registered");
    plugins.push_back(std::move(plugin));
    return {};
}

StateRegistry& AppBuilder::states() { return m_core->states; }

void AppBuilder::add_page_script(std::string script)
{
    m_core->page_scripts.push_back(std::move(script));
}

Result<> AppBuilder::register_async_scheme(std::string name, AsyncSchemeHandler handler)
{
    auto& schemes = m_core->async_schemes;
    // The app's own scheme counts as taken, although it is not in this list. An empty name gets
    // the same AlreadyExists error as a duplicate.
    if (name.empty() || name == m_core->settings.app_scheme
        || std::any_of(schemes.begin(), schemes.end(), [&](auto const& s) { return s.first == name; }))
        return fail(Error { Error::Code::AlreadyExists, "Duplicate custom protocol '" + name + "' registered on the same web context on Linux" });
    schemes.emplace_back(std::move(name), std::move(handler));
    return {};
}

// Setting one of these three hooks again replaces the earlier one, whereas plugins, page scripts
// and schemes accumulate.
void AppBuilder::set_setup(std::function<Result<>(AppHandle&)> setup) { m_core->setup = std::move(setup); }
void AppBuilder::set_invoke_handler(std::function<void(Invocation)> handler) { m_core->invoke_handler = std::move(handler); }
void AppBuilder::set_access_check(AccessCheck check) { m_core->access_check = std::move(check); }

Result<App> AppBuilder::build() &&
{
    // Moving the core out leaves the builder with a null pointer, so it must not be used again,
    // not even to retry after a failed build.
    auto core = std::move(m_core);
    TRY(core->build());
    return App(AppHandle(core));
}

}
