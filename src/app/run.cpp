#include "src/app/run.h"

#include "framework/app_slot.h"
#include "src/app/access_check.h"
#include "src/app/command_dispatcher.h"
#include "src/app/invoke_handler.h"
#include "src/app/program_plugins.h"
#include "src/app/program_session_state.h"
#include "src/app/provider_session_host.h"
#include "src/app/sign_in_host.h"
#include "src/app/staged_media.h"
#include "src/api/session_command_set.h"
#include "src/backup/backup_commands.h"
#include "src/app/video_extension.h"
#include "src/lib/locale.h"
#include "src/lib/shell_registration.h"
#include "src/media/media_commands.h"
#include "src/signin/sign_in_commands.h"
#include "tovix-api/src/client/addresses.h"
#include "src/state/app_state.h"
#include "src/media_files/media_file_store.h"
#include "src/media_proxy/element.h"
#include "src/media_proxy/media_commands.h"
#include "src/media_proxy/scheme.h"
#include "src/state/upload_lock.h"
#include "src/storage/key_store.h"
#include "src/upload/video_upload.h"
#include "tovix/build_settings.h"
#include "notifications/notification_registration.h"
#include "plugins/wiring/page_plugin_registrations.h"
#include "updater/hotswap_setup.h"
#include "webview/scheme_responder.h"
#include "webview/view_operations.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <gtk/gtk.h>
#include <iostream>
#include <malloc.h>
#include <pthread.h>
#include <string_view>
#include <webkit2/webkit2.h>

namespace tovix::app {

namespace {

constexpr char const* s_app_scheme = "tovix";
constexpr char const* s_framework_version = "1.0.0";
// Linux keeps 15 characters of a thread's name; a longer one is refused.
constexpr std::string_view s_context_thread_name = "config-context";
static_assert(s_context_thread_name.size() <= 15);
// Buffers from this size on are mapped on their own and unmapped when freed.
constexpr int large_buffer_bytes = 1 << 20;

#ifdef TOVIX_TEST_BUILD
// Test builds keep their records in a keyring of their own inside the
// session keyring when asked (TOVIX_TEST_KEYRING=session), so a test run
// never reads or replaces the records of the uid's user keyring, and a
// program started again in the same session finds what the last one stored.
constexpr char const* s_test_keyring_name = "tovix-test";

bool session_keyring_requested()
{
    char const* value = std::getenv("TOVIX_TEST_KEYRING");
    return value && std::strcmp(value, "session") == 0;
}

Result<key_serial_t> test_keyring()
{
    long found = keyctl_search(KEY_SPEC_SESSION_KEYRING, "keyring", s_test_keyring_name, 0);
    if (found >= 0)
        return static_cast<key_serial_t>(found);
    if (errno != ENOKEY)
        return fail(Error::io(std::string("the test keyring: ") + std::strerror(errno)));
    key_serial_t made = add_key("keyring", s_test_keyring_name, nullptr, 0, KEY_SPEC_SESSION_KEYRING);
    if (made < 0)
        return fail(Error::io(std::string("the test keyring: ") + std::strerror(errno)));
    return made;
}
#endif

Result<void> install_kernel_key_store()
{
    key_serial_t ring = KEY_SPEC_USER_KEYRING;
#ifdef TOVIX_TEST_BUILD
    if (session_keyring_requested())
        ring = TRY(test_keyring());
#endif
    auto store = TRY(storage::KeyStore::create(ring));
    storage::set_default_key_store(std::move(store));
    return {};
}

struct ContextThread {
    std::function<AppContext()> build;
    std::optional<AppContext> context;
    bool failed { false };
};

void* build_context_cb(void* data)
{
    auto* thread = static_cast<ContextThread*>(data);
    try {
        thread->context.emplace(thread->build());
    } catch (std::exception const& error) {
        std::cerr << "the generated context failed during creation: " << error.what() << std::endl;
        thread->failed = true;
    } catch (...) {
        std::cerr << "the generated context failed during creation" << std::endl;
        thread->failed = true;
    }
    return nullptr;
}

// The context is built on a thread of its own: building it needs more
// stack than the main thread guarantees.
AppContext build_context_on_thread(std::function<AppContext()> build, std::size_t stack_size)
{
    ContextThread thread { std::move(build), std::nullopt, false };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int result = pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t id {};
    if (result == 0)
        result = pthread_create(&id, &attributes, build_context_cb, &thread);
    pthread_attr_destroy(&attributes);
    if (result != 0)
        stop_startup(std::string("unable to create thread with 8MiB stack: ") + std::strerror(result));
    pthread_setname_np(id, s_context_thread_name.data());
    pthread_join(id, nullptr);
    if (thread.failed || !thread.context) {
        std::fflush(stderr);
        std::_Exit(s_startup_failure_status);
    }
    return std::move(*thread.context);
}

std::string key_store_failure(Error const& error)
{
    // The store names itself in its error already.
    constexpr std::string_view prefix = "failed to init Linux keyring store";
    if (error.message().starts_with(prefix))
        return error.message();
    return std::string(prefix) + ": " + error.message();
}

framework::WindowSettings window_settings(WindowConfig const& window)
{
    framework::WindowSettings settings;
    settings.label = window.label;
    settings.title = window.title;
    settings.width = static_cast<int>(window.width);
    settings.height = static_cast<int>(window.height);
    settings.resizable = window.resizable;
    settings.decorated = window.decorations;
    settings.visible = window.visible;
    settings.focus = window.focus;
    settings.url = window.url;
    if (!window.user_agent.empty())
        settings.user_agent = window.user_agent;
    settings.create = window.create;
    return settings;
}

webview::SchemeHandler app_scheme_handler(std::shared_ptr<updater::HotswapAssets> assets)
{
    return [assets](std::string const&, webview::SchemeRequest request, webview::SchemeResponder responder) {
        auto answer = assets->serve(request.path);
        webview::SchemeResponse response;
        response.status = static_cast<std::uint16_t>(answer.status);
        for (auto const& [name, value] : answer.headers)
            response.headers.add(name, value);
        response.owned_body = std::move(answer.body);
        std::move(responder).respond(std::move(response));
    };
}

#ifdef TOVIX_TEST_BUILD
// Test builds let WebDriver drive the window when asked; a release build has
// no such switch.
bool automation_requested()
{
    char const* value = std::getenv("TOVIX_WEBVIEW_AUTOMATION");
    return value && std::strcmp(value, "true") == 0;
}
#endif

std::optional<std::string> webkit_version_text()
{
    return webview::webkit_version();
}

void add_plugin_or_stop(framework::AppBuilder& builder, framework::PluginRegistration plugin)
{
    if (auto added = builder.add_plugin(std::move(plugin)); !added)
        stop_startup(added.error().message());
}

}

void stop_startup(std::string const& message)
{
    std::cerr << message << std::endl;
    std::fflush(stderr);
    std::_Exit(s_startup_failure_status);
}

StartupSteps default_startup_steps()
{
    return StartupSteps {
        .install_key_store = install_kernel_key_store,
        .build_context = generated_context,
        .context_stack_size = s_context_stack_size,
        // The service client comes from the session layer (see run).
        .services = { .start_api_client = {}, .start_media_proxy = start_media_proxy_cache },
    };
}

EarlyStart prepare_process()
{
    // A video element that hangs up its socket must never kill the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Staged media crosses the bridge in messages of several MiB, handled on
    // whichever worker is free. With glibc's sliding threshold each worker's
    // heap would keep the largest such message after it is freed, so the
    // program would grow by a multiple of the chunk size; a fixed threshold
    // gives every large buffer back to the system when it is freed.
    mallopt(M_MMAP_THRESHOLD, large_buffer_bytes);
    EarlyStart early;
    framework::AppPaths paths(build_settings::app_identifier);
    if (auto resources = paths.resolve(framework::AppDirectory::Resource))
        early.video_extension_folder = prepare_video_extension(*resources, std::cerr);
    else
        stop_startup("could not find the program's resource directory: " + resources.error().message());
    return early;
}

int run(EarlyStart early, StartupSteps steps)
{
    // 1. The credential store, before any other thread of the program exists.
    if (auto installed = steps.install_key_store(); !installed)
        stop_startup(key_store_failure(installed.error()));

    // 2. The application context, on its own thread.
    auto context = build_context_on_thread(steps.build_context, steps.context_stack_size);

    // 3-5. The updater: its settings, the version to serve and the asset source.
    auto hotswap = updater::setup_hotswap(updater::HotswapSetupInput {
        .plugins = context.config.plugins,
        .version = context.config.version.empty() ? std::nullopt : std::optional<std::string>(context.config.version),
        .identifier = context.config.identifier,
        .config_file_name = s_config_file_name,
        .embedded = context.assets,
        .home_sources = std::nullopt,
    });
    if (!hotswap)
        stop_startup(updater::setup_failure_message(hotswap.error()));

    auto runtime = Runtime::create();
    if (!runtime)
        stop_startup("could not start the runtime: " + runtime.error().message());
    auto runtime_handle = (*runtime)->handle();

    // 6. The application builder.
    framework::AppSettings settings;
    settings.identifier = context.config.identifier;
    settings.product_name = context.config.product_name;
    settings.version = context.config.version;
    settings.app_scheme = s_app_scheme;
    settings.app_scheme_handler = app_scheme_handler(hotswap->assets);
    std::vector<framework::WindowSettings> setup_windows;
    for (auto const& window : context.config.windows) {
        settings.windows.push_back(window_settings(window));
        if (!window.create)
            setup_windows.push_back(settings.windows.back());
    }
    if (early.video_extension_folder)
        settings.web_extensions_directory = early.video_extension_folder->string();
#ifdef TOVIX_TEST_BUILD
    settings.allow_automation = automation_requested();
    // The page reaches the fake update host itself (its release list).
    if (char const* certificate = std::getenv("TOVIX_TEST_TLS_CERT"); certificate && *certificate)
        settings.trusted_local_certificate = certificate;
#endif
    settings.plugins = context.config.plugins;
    framework::AppBuilder builder(std::move(settings), runtime_handle);

    // 7-9. Plugins, in their fixed order.
    add_plugin_or_stop(builder, hotswap_plugin(hotswap->state, runtime_handle));
    // Untitled notifications show the product name, which `settings` carries.
    add_plugin_or_stop(builder, notifications::notification_plugin_registration());
    // "os", "geolocation", "fs", "http", "sql", "opener", "dialog", then the
    // core plugins the page calls.
    plugins::PagePluginDeps page_plugin_deps;
    page_plugin_deps.app = { .name = context.config.product_name, .identifier = context.config.identifier,
        .version = context.config.version, .framework_version = s_framework_version, .bundle_type = std::nullopt };
    page_plugin_deps.access = context.access;
    auto page_plugins = plugins::page_plugin_registrations(std::move(page_plugin_deps));
    for (auto& plugin : page_plugins)
        add_plugin_or_stop(builder, std::move(plugin));

    // 10. The state objects.
    auto state = std::make_shared<AppState>();
    builder.manage(state);
    auto google_auth = std::make_shared<signin::GoogleAuth>();
    builder.manage(google_auth);
    auto upload_lock = std::make_shared<UploadLock>();
    builder.manage(upload_lock);
    auto media_proxy = media::media_proxy_new();
    builder.manage(media_proxy);
    auto media_context = media::program_media_context(runtime_handle, media_proxy, state, framework::AppPaths(context.config.identifier));
    builder.manage(hotswap->state);

    // 11-12. The page's flag and the media scheme.
    add_plugin_or_stop(builder, media_proxy_page_plugin());
    if (auto registered = builder.register_async_scheme("qvmedia", media::spawn_media_request(media_context)); !registered)
        stop_startup("could not register the qvmedia scheme: " + registered.error().message());

    // 13. Setup hook, dispatcher and the access check.
    auto registry = std::make_shared<CommandRegistry>();
    add_shell_commands(*registry, { .state = state, .webview_version = webkit_version_text, .log = &std::cerr });
    auto sign_in_host = std::make_shared<ProgramSignInHost>(state, runtime_handle, api::api_base_url());
    signin::add_sign_in_commands(*registry, { .runtime = runtime_handle, .auth = google_auth, .host = sign_in_host });
    // The session layer lives as long as the process: its watchers run on
    // the runtime until the process exits.
    auto session_state = std::make_shared<ProgramSessionState>(state);
    // The client identity comes from the configuration's version and is
    // recorded by the client start-up, before the first client is built.
    session::SessionSettings session_settings;
    session_settings.record_client_identity = [version = context.config.version] { parse_app_version(version); };
    auto session_services = std::make_shared<session::SessionServices>(*session_state, runtime_handle, media_proxy.get(), std::move(session_settings));
    for (auto const& refused : session::add_session_commands(*registry, *session_services))
        std::cerr << "command " << refused << " was refused by the command table" << std::endl;
    add_provider_commands(*registry, google_auth, session_services);
    media::add_media_proxy_commands(*registry, media_context);
    media::add_media_file_commands(*registry, media_context);
    // Areas that need the application's folders resolve them through it on
    // every call; the application exists once the build has run the setup hook.
    auto program_app = std::make_shared<framework::AppSlot>();
    auto staged_dir = [program_app]() -> Result<std::filesystem::path> {
        auto app = program_app->get();
        auto cache = app ? app->paths().resolve(framework::AppDirectory::AppCache) : fail(Error::not_found("no application"));
        if (!cache)
            return fail(Error::not_found("unknown path"));
        return staged_media_dir(*cache);
    };
    for (auto const& refused : media::add_media_commands(*registry, { .runtime = runtime_handle, .staged_dir = staged_dir }))
        std::cerr << "command " << refused << " was refused by the command table" << std::endl;
    upload::UploadCommandContext upload_context {
        .runtime = runtime_handle,
        .staged_dir = staged_dir,
        .client = [state]() -> std::optional<api::ApiClient> {
            auto client = state->client();
            return client ? std::optional(std::move(*client)) : std::nullopt;
        },
        .lock = upload_lock,
        .log = &std::cerr,
    };
    for (auto const& refused : upload::add_upload_commands(*registry, std::move(upload_context)))
        std::cerr << "command " << refused << " was refused by the command table" << std::endl;
    for (auto const& refused : backup::add_backup_commands(*registry, backup::program_backup_host(runtime_handle, program_app)))
        std::cerr << "command " << refused << " was refused by the command table" << std::endl;
    auto dispatcher = std::make_shared<CommandDispatcher const>(registry, runtime_handle);
    SetupServices setup_services = steps.services;
    if (!setup_services.start_api_client) {
        setup_services.start_api_client = [session_services](framework::AppHandle&) -> Result<void, AppError> {
            session::start_api_client(*session_services);
            return {};
        };
    }
    std::string const app_origin = std::string(s_app_scheme) + "://localhost";
    std::function<void(WebKitWebView*)> install_media_element_handler;
    if (early.video_extension_folder)
        install_media_element_handler = [media_context, app_origin](WebKitWebView* view) {
            media::connect_media_user_messages(webkit_web_view_get_context(view), media_context, media::main_view_shows(view, app_origin));
        };
    auto setup_hook = make_setup_hook({ .services = std::move(setup_services),
        .windows = std::move(setup_windows),
        .app_origin = app_origin,
        .install_media_element_handler = std::move(install_media_element_handler) });
    builder.set_setup([setup_hook = std::move(setup_hook), sign_in_host, session_state, session_services, program_app](framework::AppHandle& app) -> Result<> {
        sign_in_host->attach(app);
        program_app->set(app);
        session_state->attach(app);
        return setup_hook(app);
    });
    builder.set_invoke_handler(make_invoke_handler(dispatcher));
    builder.set_access_check(make_access_check(context.access));

    // 14. The build, which runs the setup hook.
    int argc = 0;
    gtk_init(&argc, nullptr);
    auto app = std::move(builder).build();
    if (!app)
        stop_startup("the application could not be run: " + app.error().message());

    // 15. The event loop, until the main window closes. Nothing is torn down:
    // tasks still running end with the process.
    int status = app->run();
    std::fflush(stderr);
    std::_Exit(status);
}

}
