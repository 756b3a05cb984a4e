/*
 * Runs a desktop program whose GTK windows hold web views: it opens the windows, routes the calls
 * their pages make, and sends scripts back to the pages. build() has to come first, because
 * create_window() uses the web context it makes. A page's call enters at handle_ipc(), which
 * checks its key and address, and goes on through dispatch() to a plugin or the program's handler.
 * Each committed top-frame document gets a new key and generation number, which tie calls,
 * channels and stored answers to it. The window map is used without a lock on the main thread;
 * labels, channels and pickups are guarded by m_mutex.
 */
#include "framework/app_core.h"

#include "framework/bridge_protocol.h"
#include "framework/bridge_sinks.h"
#include "framework/page_origin.h"
#include "webview/main_thread.h"
#include "webview/scheme_responder.h"

#include <cstdio>
#include <exception>
#include <gtk/gtk.h>

namespace tovix::framework::detail {

namespace {

struct MainWork {
    std::function<void()> work;
};

// Exceptions stop here because they must not unwind through GLib's C main loop. G_SOURCE_REMOVE
// makes a queued source fire once. run_on_main() also calls this directly with an item on its
// stack, so freeing the item is left to release_main_work_cb().
gboolean run_main_work_cb(gpointer data)
{
    auto* item = static_cast<MainWork*>(data);
    try {
        item->work();
    } catch (std::exception const& error) {
        std::fprintf(stderr, "[app] main-thread work failed: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "[app] main-thread work failed\n");
    }
    return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, so a queued item is freed whether or not its work
// ever ran.
void release_main_work_cb(gpointer data)
{
    delete static_cast<MainWork*>(data);
}

// Compares without stopping at the first difference.
bool same_key(std::string_view a, std::string_view b)
{
    // Two empty keys do not match: current_key is empty until the first commit, and a message with
    // an empty key must not pass in that time.
    if (a.size() != b.size() || a.empty())
        return false;
    // Differing bits pile up through the OR: "ab" against "ad" leaves 0x62 ^ 0x64 = 0x06, which
    // later equal characters cannot clear.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Each signal connection owns one of these, freed with its closure. The core owns the windows, so
// a shared pointer here would keep the two alive in a circle. The window is named by label and
// looked up at each signal, since it may already have left the map.
struct ViewSignalData {
    std::weak_ptr<AppCore> core;
    std::string label;
};

void release_view_signal_data_cb(gpointer data, GClosure*)
{
    delete static_cast<ViewSignalData*>(data);
}

void top_frame_load_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    // Key and generation may change only at the commit, when the view really switches documents. A
    // load that merely started can still fail and leave the old page in place.
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    auto* signal_data = static_cast<ViewSignalData*>(data);
    if (auto core = signal_data->core.lock())
        core->on_top_frame_commit(signal_data->label);
}

// The top frame's document from another web origin: refused when its answer
// arrives (WebKit does not tell a frame's navigation from the top frame's
// before that), and handed to the desktop.
gboolean top_frame_response_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response))
        return FALSE;
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
    char const* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    auto* signal_data = static_cast<ViewSignalData*>(data);
    auto core = signal_data->core.lock();
    // FALSE leaves the decision to WebKit's default handling, so the program's own pages and other
    // in-view addresses load as usual.
    if (!core || !uri || core->place_of_address(uri) != AddressPlace::WebElsewhere)
        return FALSE;
    // Copied first, because `uri` points into the request that the decision holds.
    std::string const url(uri);
    webkit_policy_decision_ignore(decision);
    core->open_outside(signal_data->label, url);
    return TRUE;
}

// The same for a top-frame load that failed before any answer (no such host,
// no connection, a refused certificate): no error page replaces the
// program's page.
gboolean top_frame_load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data)
{
    auto* signal_data = static_cast<ViewSignalData*>(data);
    auto core = signal_data->core.lock();
    if (!core || !uri || core->place_of_address(uri) != AddressPlace::WebElsewhere)
        return FALSE;
    // Refused above, or stopped: handed over already, or not wanted.
    bool const stopped = error && (error->domain == WEBKIT_POLICY_ERROR || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED));
    if (!stopped)
        core->open_outside(signal_data->label, uri);
    // TRUE holds for a stopped load too, and keeps WebKit from showing its own error page.
    return TRUE;
}

// Where the outside-address command's answer goes: only failures are told.
class OutsideAddressSink final : public AnswerSink {
public:
    explicit OutsideAddressSink(std::string url)
        : m_url(std::move(url))
    {
    }
    void resolve(Json) override { }
    void resolve_bytes(Bytes) override { }
    void reject(Json error) override
    {
        // A string error is printed bare, since dump() would add JSON quotes; other kinds go
        // through dump(), because get<std::string>() would throw on them.
        std::fprintf(stderr, "[app] %s not opened: %s\n", m_url.c_str(), error.is_string() ? error.get<std::string>().c_str() : error.dump().c_str());
    }
    void dropped() override { std::fprintf(stderr, "[app] %s not opened\n", m_url.c_str()); }

private:
    std::string m_url;
};

void window_destroyed_cb(GtkWidget*, gpointer data)
{
    auto* signal_data = static_cast<ViewSignalData*>(data);
    if (auto core = signal_data->core.lock())
        core->on_window_destroyed(signal_data->label);
}

// Destroying the window emits "destroy", so window_destroyed_cb() does the bookkeeping for this
// route as well.
void view_close_cb(WebKitWebView*, gpointer window)
{
    // The page closed its view: the window goes with it.
    gtk_widget_destroy(GTK_WIDGET(window));
}

webview::SchemeResponse plain_response(std::uint16_t status, std::string_view text)
{
    webview::SchemeResponse response;
    response.status = status;
    response.headers.add("content-type", "text/plain");
    response.owned_body.assign(text.begin(), text.end());
    return response;
}

}

AppCore::AppCore(AppSettings settings_, RuntimeHandle runtime_)
    : settings(std::move(settings_))
    , runtime(std::move(runtime_))
    , paths(settings.identifier)
{
    webview::record_main_thread();
}

AppCore::~AppCore() = default;

// Returns a reference, hence the static fallback. The first configured window counts as the main
// one even if its `create` is false, so a window opened later under that label ends the program
// when it closes.
std::string const& AppCore::main_label() const
{
    static std::string const main = "main";
    return settings.windows.empty() ? main : settings.windows.front().label;
}

std::string AppCore::app_origin() const
{
    return settings.app_scheme + "://localhost";
}

// Null counts as foreign; webkit_web_view_get_uri() returns it for a view that has no address yet.
bool AppCore::is_own_origin(char const* uri_text) const
{
    return uri_text && is_within_origin(uri_text, app_origin());
}

// The lambda tells place_of() which schemes the web context serves. Until build() has made the
// context, none counts as registered.
AddressPlace AppCore::place_of_address(std::string_view uri) const
{
    return place_of(uri, app_origin(), [this](std::string const& scheme) { return context && context->is_scheme_registered(scheme); });
}

// The steps depend on each other: context, schemes, plugins, windows, then the program's setup.
// The first failing step returns its error and leaves what the earlier ones made in place.
Result<> AppCore::build()
{
    webview::record_main_thread();
    std::filesystem::path data_directory;
    if (settings.web_data_directory)
        data_directory = *settings.web_data_directory;
    else
        data_directory = TRY(paths.resolve(AppDirectory::AppLocalData));
    context = webview::WebContext::create(data_directory);
    if (settings.allow_automation)
        context->set_allows_automation(true);
    if (settings.trusted_local_certificate) {
        if (auto allowed = context->allow_certificate_for_host(*settings.trusted_local_certificate, "127.0.0.1"); !allowed)
            std::fprintf(stderr, "[webview] the local test certificate is not usable: %s\n", allowed.error().message().c_str());
    }
    // The setting replaces a directory already stored in the core. The result is kept because
    // create_window() passes it to each view as well.
    if (settings.web_extensions_directory)
        extension_directory = *settings.web_extensions_directory;
    if (extension_directory)
        context->set_web_extensions_directory(*extension_directory);

    // The core holds the context and the context holds these handlers, so a shared pointer in them
    // would keep the core from ever being freed.
    std::weak_ptr<AppCore> weak = weak_from_this();
    auto app_scheme = context->register_custom_scheme(settings.app_scheme,
        [weak](std::string const& view_id, webview::SchemeRequest request, webview::SchemeResponder responder) {
            if (auto core = weak.lock())
                core->serve_app_scheme(view_id, std::move(request), std::move(responder));
        },
        webview::SchemeAccess::SecureAndCorsEnabled);
    if (!app_scheme)
        return fail(Error::failed(app_scheme.error().message()));

    // Each handler is moved into its closure, which leaves the list with emptied functions; that
    // is why it is cleared after the loop.
    for (auto& [name, handler] : async_schemes) {
        auto registered = context->register_custom_scheme(name,
            [weak, handler = std::move(handler)](std::string const& view_id, webview::SchemeRequest request, webview::SchemeResponder responder) {
                auto core = weak.lock();
                if (!core)
                    return;
                try {
                    handler(core->handle(), SchemeContext { view_id }, std::move(request), std::move(responder));
                } catch (std::exception const& error) {
                    // The responder was moved into the handler's arguments, so after a throw
                    // nothing is left here to answer with.
                    std::fprintf(stderr, "[app] scheme handler failed: %s\n", error.what());
                }
            });
        if (!registered)
            return fail(Error::failed(registered.error().message()));
    }
    async_schemes.clear();

    AppHandle app = handle();
    // Plugins are set up before any configured window opens, so their state is ready when a page
    // makes its first call.
    for (auto& plugin : plugins) {
        if (plugin.setup)
            TRY(plugin.setup(app));
    }
    for (auto const& window : settings.windows) {
        if (window.create)
            TRY(create_window(window));
    }
    // Runs last, so the program's setup can already find the windows opened above.
    if (setup)
        TRY(setup(app));
    return {};
}

std::vector<webview::InitScript> AppCore::page_init_scripts(std::string const& key) const
{
    std::vector<std::string> const own_origin { app_origin() + "/*" };
    std::vector<webview::InitScript> scripts;
    scripts.push_back({ transport_script(key), true, own_origin });
    scripts.push_back({ internals_script(), true, own_origin });
    for (auto const& plugin : plugins) {
        if (!plugin.page_script.empty())
            scripts.push_back({ plugin.page_script, true, own_origin });
    }
    for (auto const& script : page_scripts)
        scripts.push_back({ script, true, own_origin });
    return scripts;
}

void AppCore::install_page_scripts(Window& window)
{
    // The user scripts only reach documents created from now on, so they
    // always carry the key of the next document.
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(window.view->webview());
    if (!manager)
        return;
    // Everything is removed so that no script with a used key remains. That takes the view's own
    // ipc script too, so it is put back first, ahead of the bridge scripts that follow.
    webkit_user_content_manager_remove_all_scripts(manager);
    (void)window.view->add_user_script({ webview::s_ipc_script, true, {} });
    for (auto const& script : page_init_scripts(window.next_key))
        (void)window.view->add_user_script(script);
}

// Makes the GTK window, builds the view inside it, connects the signals and only then files the
// window under its label. A failure on the way therefore leaves no entry behind, and the label can
// be used again.
Result<> AppCore::create_window(WindowSettings const& window_settings)
{
    if (m_windows.contains(window_settings.label))
        return fail(Error { Error::Code::AlreadyExists, "a window labelled " + window_settings.label + " already exists" });

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_win = GTK_WINDOW(widget);
    gtk_window_set_title(gtk_win, window_settings.title.c_str());
    gtk_window_set_default_size(gtk_win, window_settings.width, window_settings.height);
    gtk_window_set_resizable(gtk_win, window_settings.resizable);
    gtk_window_set_decorated(gtk_win, window_settings.decorated);
    if (window_settings.icon_rgba) {
        // The pixbuf is told to read 32 rows of 128 bytes, 4096 in all, and would run past the end
        // of a shorter buffer.
        if (window_settings.icon_rgba->size() == 32 * 32 * 4) {
            GBytes* bytes = g_bytes_new(window_settings.icon_rgba->data(), window_settings.icon_rgba->size());
            GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
            g_bytes_unref(bytes);
            gtk_window_set_icon(gtk_win, icon);
            // The window keeps its own reference to the icon, as the pixbuf does to the bytes, so
            // both of ours can go.
            g_object_unref(icon);
        } else {
            std::fprintf(stderr, "[app] window icon ignored: not 32x32 RGBA\n");
        }
    }

    auto window = std::make_unique<Window>();
    window->label = window_settings.label;
    window->window = gtk_win;
    // Drawn before the view exists, because the first document's scripts must already carry it.
    // current_key stays empty until that document commits.
    window->next_key = random_key();

    webview::ViewAttributes attributes;
    attributes.id = window_settings.label;
    attributes.context = context;
    std::string const& url = window_settings.url;
    if (url != "about:blank") {
        if (url.find("://") != std::string::npos)
            attributes.url = url;
        else
            attributes.url = app_origin() + "/" + (url.starts_with('/') ? url.substr(1) : url);
    }
    attributes.user_agent = window_settings.user_agent;
    attributes.devtools = window_settings.devtools;
    attributes.focused = window_settings.focus;
    attributes.initialization_scripts = page_init_scripts(window->next_key);
    std::weak_ptr<AppCore> weak = weak_from_this();
    attributes.ipc_handler = [weak, label = window_settings.label](webview::IpcRequest request) {
        if (auto core = weak.lock())
            core->handle_ipc(label, std::move(request));
    };
    // WebKit does not tell a frame's navigation from the top frame's: web
    // pages elsewhere go on here (a frame of the page may show them); the
    // top frame's are refused when their answer arrives (below).
    if (!settings.outside_address_command.empty()) {
        // Returning false stops the navigation. top_frame_response_cb() acts on WebElsewhere
        // alone, so an address that is Elsewhere has to be handed over at this point.
        attributes.navigation_handler = [weak, label = window_settings.label](std::string const& url) {
            auto core = weak.lock();
            if (!core)
                return false;
            if (core->place_of_address(url) != AddressPlace::Elsewhere)
                return true;
            core->open_outside(label, url);
            return false;
        };
        // A new window would have no bridge: the program's own pages get none,
        // other addresses go to the desktop.
        attributes.new_window_handler = [weak, label = window_settings.label](std::string const& url, webview::NewWindowInfo) -> webview::NewWindowDecision {
            auto core = weak.lock();
            if (core && core->place_of_address(url) != AddressPlace::InView)
                core->open_outside(label, url);
            return webview::NewWindowDeny {};
        };
    }
    webview::PlatformAttributes platform;
    if (extension_directory)
        platform.extension_directory = extension_directory;

    auto view = webview::build_webview(widget, std::move(attributes), std::move(platform));
    if (!view) {
        // No signal is connected yet, so this does not reach on_window_destroyed(), and there is
        // no map entry to clear.
        gtk_widget_destroy(widget);
        return fail(Error::failed(view.error().message()));
    }
    window->view = std::move(*view);
    WebKitWebView* webkit_view = window->view->webview();
    g_signal_connect_data(webkit_view, "load-changed", G_CALLBACK(top_frame_load_cb),
        new ViewSignalData { weak, window_settings.label }, release_view_signal_data_cb, GConnectFlags(0));
    // Both handlers hand addresses to open_outside(), which has nothing to call without a
    // configured command. In that case foreign pages simply load in the view.
    if (!settings.outside_address_command.empty()) {
        g_signal_connect_data(webkit_view, "decide-policy", G_CALLBACK(top_frame_response_cb),
            new ViewSignalData { weak, window_settings.label }, release_view_signal_data_cb, GConnectFlags(0));
        g_signal_connect_data(webkit_view, "load-failed", G_CALLBACK(top_frame_load_failed_cb),
            new ViewSignalData { weak, window_settings.label }, release_view_signal_data_cb, GConnectFlags(0));
    }
    // Tying the handler to the window object disconnects it when the window is finalized, so
    // view_close_cb() cannot receive a dangling pointer.
    g_signal_connect_object(webkit_view, "close", G_CALLBACK(view_close_cb), widget, GConnectFlags(0));
    g_signal_connect_data(widget, "destroy", G_CALLBACK(window_destroyed_cb),
        new ViewSignalData { weak, window_settings.label }, release_view_signal_data_cb, GConnectFlags(0));

    // Has to happen before the first commit is signalled, because on_top_frame_commit() ignores a
    // label it cannot find, and the first page's calls would then fail the key test.
    m_windows.emplace(window_settings.label, std::move(window));
    {
        // The second list lets has_window() answer under the mutex without touching m_windows. The
        // two must change together, here and in on_window_destroyed().
        std::lock_guard lock(m_mutex);
        m_labels.insert(window_settings.label);
    }
    if (window_settings.visible)
        gtk_widget_show_all(widget);
    return {};
}

// The result belongs to m_windows and dies with the window. Work that runs later should keep the
// label and look it up again, as deliver() does.
Window* AppCore::find_window(std::string const& label)
{
    auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second.get();
}

bool AppCore::has_window(std::string const& label) const
{
    std::lock_guard lock(m_mutex);
    return m_labels.contains(label);
}

// Reached through the "destroy" signal, whether the user, the page or the program closed the
// window. An unknown label is ignored.
void AppCore::on_window_destroyed(std::string const& label)
{
    auto found = m_windows.find(label);
    if (found == m_windows.end())
        return;
    // Taken out of the map before the plugins are told, so they no longer find the window, while
    // the object lives until the reset below.
    auto window = std::move(found->second);
    m_windows.erase(found);
    {
        std::lock_guard lock(m_mutex);
        m_labels.erase(label);
    }
    // UINT64_MAX lies above any generation in use, so the channels and pickups of every document
    // of this window go.
    forget_document(label, UINT64_MAX);
    notify_page_replaced(label);
    // The window's destruction has already destroyed the view widget, so the
    // handle's own destroy does nothing; dropping it releases our reference.
    window.reset();
    // gtk_main_quit() needs a running loop; the level is 0 when a window closes before the loop
    // starts.
    if (label == main_label() && quit_on_main_close && gtk_main_level() > 0)
        gtk_main_quit();
}

// Enters at dispatch(), past the key and origin tests of handle_ipc(), which apply to messages
// from a page. No page waits for the answer, so OutsideAddressSink takes it, and there is no way
// to open a channel.
void AppCore::open_outside(std::string const& label, std::string const& url)
{
    // The same call the window's page makes, so the same access rules and
    // address checks apply.
    Invocation invocation {
        .command = settings.outside_address_command,
        .full_command = settings.outside_address_command,
        .body = Json { { "url", url } },
        .webview_label = label,
        .origin = CallOrigin::Local,
        .responder = Responder(std::make_shared<OutsideAddressSink>(url)),
        .call_text = nullptr,
        .open_channel = {},
    };
    dispatch(std::move(invocation));
}

void AppCore::on_top_frame_commit(std::string const& label)
{
    Window* window = find_window(label);
    if (!window)
        return;
    // The scripts in the new document already hold next_key, so it becomes the valid one. Starting
    // from "" and K1, the first commit gives K1 and K2, the second K2 and K3, and from then on a
    // call with K1 is ignored. install_page_scripts() must come after this line, as it hands out
    // the new next_key.
    window->current_key = std::exchange(window->next_key, random_key());
    ++window->generation;
    window->own_origin = is_own_origin(webkit_web_view_get_uri(window->view->webview()));
    install_page_scripts(*window);
    // Uses the number just raised: at generation 3 the entries of 1 and 2 go, while those of 3
    // stay.
    forget_document(label, window->generation);
    // The first commit replaces no earlier page, so the plugins are not told.
    if (window->generation > 1)
        notify_page_replaced(label);
}

void AppCore::notify_page_replaced(std::string const& label)
{
    for (auto const& plugin : plugins) {
        if (!plugin.page_replaced)
            continue;
        // Caught for each plugin separately, so one that throws a std::exception does not keep the
        // rest from being told.
        try {
            plugin.page_replaced(label);
        } catch (std::exception const& error) {
            std::fprintf(stderr, "[app] plugin %s failed after a page change: %s\n", plugin.name.c_str(), error.what());
        }
    }
}

// `older_than` itself is kept. Without this, answers that a page never fetched and channels of
// replaced pages would pile up until the program ends.
void AppCore::forget_document(std::string const& label, std::uint64_t older_than)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_channels, [&](auto const& entry) {
        return std::get<0>(entry.first) == label && std::get<1>(entry.first) < older_than;
    });
    std::erase_if(m_pickups, [&](auto const& entry) {
        return entry.second.label == label && entry.second.generation < older_than;
    });
}

void AppCore::handle_ipc(std::string const& label, webview::IpcRequest request)
{
    Window* window = find_window(label);
    if (!window)
        return;
    // The raw text is shared because it travels on with the invocation and has to outlive this
    // function.
    auto call_text = std::make_shared<std::string const>(std::move(request.body));
    auto message = parse_call_message(*call_text);
    // A message that cannot be parsed, or that fails the key or origin test below, is dropped
    // without an answer.
    if (!message)
        return;
    // Only the top frame of the current document holds the key.
    if (!same_key(message->key, window->current_key))
        return;
    // Kept natively too: only the program's own origin calls commands.
    if (!is_own_origin(request.uri.c_str()))
        return;

    // Fixed now, because the answer may come much later: one for a call made in generation 2 must
    // not reach the page shown in generation 3.
    std::uint64_t const generation = window->generation;
    Invocation invocation {
        .command = message->cmd,
        .full_command = message->cmd,
        .body = std::move(message->body),
        .webview_label = label,
        .origin = CallOrigin::Local,
        .responder = Responder(std::make_shared<BridgeAnswerSink>(weak_from_this(), label, generation, message->id, message->cmd)),
        .call_text = std::move(call_text),
        .open_channel = {},
    };
    // The invocation may outlive the core, so this holds a weak pointer and gives a sender without
    // a target once the core is gone.
    invocation.open_channel = [weak = weak_from_this(), label, generation](std::uint64_t channel) {
        if (auto core = weak.lock())
            return core->open_channel(label, generation, channel);
        return ChannelSender(nullptr);
    };
    // The message passed both tests and has an id, so its page can be told of the bad body. This
    // waits until the invocation exists, since its responder carries the error.
    if (message->body_error) {
        std::move(invocation.responder).reject(*message->body_error);
        return;
    }
    dispatch(std::move(invocation));
}

// Sends a command to its handler, which takes over the invocation and its responder. Plugin
// commands pass access_check first, if one is set; the program's own commands go straight to
// invoke_handler without it.
void AppCore::dispatch(Invocation invocation)
{
    try {
        if (!is_plugin_command(invocation.full_command)) {
            if (!invoke_handler)
                return std::move(invocation).reject_not_found();
            return invoke_handler(std::move(invocation));
        }
        auto split = split_plugin_command(invocation.full_command);
        if (!split) {
            // No grant can name a plugin command without its command part.
            if (access_check)
                return std::move(invocation.responder).reject(not_allowed_error(invocation.full_command));
            return std::move(invocation).reject_not_found();
        }
        std::string const plugin_name(split->plugin);
        std::string const command(split->command);
        // Asked before the plugin is looked up, so a refused caller gets the same error whether or
        // not such a plugin exists.
        if (access_check) {
            AccessRequest const request { invocation.webview_label, invocation.origin, plugin_name, command };
            if (!access_check(request))
                return std::move(invocation.responder).reject(not_allowed_error(invocation.full_command));
        }
        // The first plugin with this name and a handler wins. It sees the short command, while
        // full_command keeps the whole name.
        for (auto& plugin : plugins) {
            if (plugin.name == plugin_name && plugin.handler) {
                invocation.command = command;
                return plugin.handler(std::move(invocation));
            }
        }
        // Granted, but no plugin serves it: named as the plugins name their commands.
        invocation.command = command;
        std::move(invocation).reject_not_found();
    } catch (std::exception const& error) {
        // The invocation went down with the handler: its responder answers "dropped".
        std::fprintf(stderr, "[bridge] command handler failed: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "[bridge] command handler failed\n");
    }
}

void AppCore::serve_app_scheme(std::string const& view_id, webview::SchemeRequest request, webview::SchemeResponder responder)
{
    // Tested before the program's handler, which therefore never sees paths under this prefix.
    if (request.path.starts_with(s_pickup_path)) {
        // What follows the prefix is the token: "/__bridge__/answer/abc" gives "abc".
        std::string const token = request.path.substr(std::string_view(s_pickup_path).size());
        std::optional<Bytes> bytes;
        {
            std::lock_guard lock(m_mutex);
            auto found = m_pickups.find(token);
            // Only the view the answer was meant for may take it, once.
            if (found != m_pickups.end() && found->second.label == view_id) {
                // Taking and erasing under one lock means that of two requests for the same token
                // only one gets the bytes.
                bytes = std::move(found->second.bytes);
                m_pickups.erase(found);
            }
        }
        // An unknown token, a used one and one meant for another window all get the same answer.
        if (!bytes)
            return std::move(responder).respond(plain_response(404, "not found"));
        webview::SchemeResponse response;
        response.headers.add("content-type", "application/octet-stream");
        // The bytes are given out once; no-store keeps the web view from caching a copy.
        response.headers.add("cache-control", "no-store");
        response.owned_body = std::move(*bytes);
        return std::move(responder).respond(std::move(response));
    }
    if (!settings.app_scheme_handler)
        return std::move(responder).respond(plain_response(404, "not found"));
    settings.app_scheme_handler(view_id, std::move(request), std::move(responder));
}

bool AppCore::is_main_thread() const
{
    return webview::is_main_thread();
}

void AppCore::run_on_main(std::function<void()> work)
{
    // On the main thread the work runs before this call returns, and so ahead of work that other
    // threads have already queued. Callers there must be ready for its effects at once.
    if (is_main_thread()) {
        MainWork item { std::move(work) };
        run_main_work_cb(&item);
        return;
    }
    // Always queued: g_main_context_invoke would run the work right here if
    // the main thread happened not to hold the context at this moment.
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority, where steady event traffic could hold the work back.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_main_work_cb, new MainWork { std::move(work) }, release_main_work_cb);
    g_source_attach(source, g_main_context_default());
    // The main context holds its own reference after the attach.
    g_source_unref(source);
}

// Window and generation are tested inside the queued work, because the window may close or load
// another page before it runs. The shared pointer keeps the core alive until then.
void AppCore::deliver(std::string const& label, std::uint64_t generation, std::string script)
{
    run_on_main([core = shared_from_this(), label, generation, script = std::move(script)] {
        Window* window = core->find_window(label);
        if (!window || (generation && window->generation != generation))
            return;
        window->view->evaluate_script(script);
    });
}

void AppCore::emit(std::string const& event, Json payload)
{
    broadcast_to_own_pages(receive_script(event_message(event, std::move(payload))));
}

void AppCore::emit_ordered(std::string const& event, OrderedJson payload)
{
    broadcast_to_own_pages(receive_script(ordered_event_message(event, std::move(payload))));
}

void AppCore::broadcast_to_own_pages(std::string script)
{
    // The window map is walked inside the work, on the main thread, so emit() can be called from
    // other threads without a lock on the map.
    run_on_main([core = shared_from_this(), script = std::move(script)] {
        for (auto& [label, window] : core->m_windows) {
            // A view that has not committed its first load is still loading
            // our own page; the view holds the script until that commit.
            if (window->own_origin || window->generation == 0)
                window->view->evaluate_script(script);
        }
    });
}

// Asking again for the same label, generation and number gives the same BridgeChannel: the lookup
// inserts an empty pointer, which is filled the first time only.
ChannelSender AppCore::open_channel(std::string const& label, std::uint64_t generation, std::uint64_t channel)
{
    std::lock_guard lock(m_mutex);
    auto& target = m_channels[{ label, generation, channel }];
    if (!target)
        target = std::make_shared<BridgeChannel>(weak_from_this(), label, generation, channel);
    return ChannelSender(target);
}

// The label lets serve_app_scheme() turn other windows away, and the generation lets
// forget_document() drop bytes that were never fetched. The returned address has the path that
// serve_app_scheme() looks for.
std::string AppCore::stash_pickup(std::string const& label, std::uint64_t generation, Bytes bytes)
{
    std::string token = random_key();
    {
        std::lock_guard lock(m_mutex);
        m_pickups[token] = Pickup { label, generation, std::move(bytes) };
    }
    return app_origin() + s_pickup_path + token;
}

}
