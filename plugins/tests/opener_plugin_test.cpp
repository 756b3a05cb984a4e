/*
 * Tests the opener plugin in two layers: which addresses and files it lets through, and how the
 * GIO desktop then opens or reveals them. The rules are checked against a desktop that just
 * records its calls, so a refusal can be told from a call that went through. Revealing is checked
 * against a small file manager service that runs on its own thread and bus connection. Opening is
 * checked with a private desktop entry whose handler writes the address to a file.
 */
#include "plugins/opener/opener_plugin.h"
#include "plugins/tests/test_support.h"

#include <gio/gio.h>
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

using namespace tovix::plugins;
using namespace tovix::plugins::testing;
using ::testing::HasSubstr;

namespace {

// Does nothing but note its calls in order and report success, so an error seen in a test comes
// from the plugin.
class RecordingDesktop final : public Desktop {
public:
    tovix::Result<void> open_uri(std::string const& uri) override
    {
        opened.push_back(uri);
        return {};
    }
    tovix::Result<void> show_items(std::vector<std::string> const& paths) override
    {
        shown.push_back(paths);
        return {};
    }
    std::vector<std::string> opened;
    std::vector<std::vector<std::string>> shown;
};

TEST(OpenerPlugin, OpensOnlyAddressesInItsScopes)
{
    RecordingDesktop desktop;
    TempDir dir;
    // As on the desktop: the web engine's files sit in the data folder.
    FixedPathResolver paths({ { BaseDirectory::AppData, dir.path() }, { BaseDirectory::AppLocalData, dir.path() } });
    OpenerPlugin opener(desktop, paths);
    struct Case {
        std::string url;
        bool allowed;
    };
    for (auto const& c : std::vector<Case> {
             { "https://example.com/terms?x=1", true },
             { "http://example.com/", true },
             { "mailto:help@tovix.com", true },
             { "tel:+4930123", true },
             { "geo:52.52,13.40", true },
             { "sms:+4930123", false },
             { "file:///etc/passwd", false },
             { "javascript:alert(1)", false },
             { "HTTPS://example.com/", false },
             { "https://example.com/\nX", false },
         }) {
        auto result = call(opener, "open_url", { { "url", c.url } });
        if (c.allowed)
            EXPECT_EQ(json_of(result), nullptr) << c.url;
        else
            EXPECT_EQ(error_of(result), "Not allowed to open url " + c.url);
    }
    // Five of the cases are allowed, so the count shows that no refused address reached the
    // desktop.
    EXPECT_EQ(desktop.opened.size(), 5u);
    // The address is fine here; naming a program to open it with is what gets refused, and the
    // count below stays at five.
    EXPECT_THAT(error_of(call(opener, "open_url", { { "url", "https://example.com" }, { "with", "/bin/sh" } })), HasSubstr("invalid argument with"));
    EXPECT_EQ(desktop.opened.size(), 5u);

    write_text(dir.path() / "a.zip", "x");
    // Exists in the same folder as a.zip but is not one of the page's files, so being in the data
    // folder is not enough.
    write_text(dir.path() / "cookies", "x");
    auto reveal = [&](std::string const& path) { return call_with_file_scopes(opener, "reveal_item_in_dir", { { "path", path } }); };
    json_of(reveal((dir.path() / "a.zip").string()));
    // Inside the scope the page may learn that a file is missing. The paths below get one and the
    // same refusal, so the answer does not tell whether they exist.
    EXPECT_THAT(error_of(reveal((dir.path() / "gone.zip").string())), HasSubstr("no such file"));
    // Outside the page's files, existing or not, the answer is the same refusal.
    for (std::string path : std::vector<std::string> { "a.zip", "/etc/passwd", "/etc/no-such-file", "/root/.ssh", (dir.path() / "cookies").string(), (dir.path() / ".." / "x").string() })
        EXPECT_EQ(error_of(reveal(path)), "forbidden path: " + path);
    // One forbidden path fails the whole list: a.zip is allowed, yet it is not shown a second
    // time, as the next check confirms.
    EXPECT_EQ(error_of(call_with_file_scopes(opener, "reveal_item_in_dir", { { "paths", { (dir.path() / "a.zip").string(), "/etc/passwd" } } })), "forbidden path: /etc/passwd");
    EXPECT_EQ(desktop.shown, (std::vector<std::vector<std::string>> { { (dir.path() / "a.zip").string() } }));
}

// A file manager on the test's private session bus that records ShowItems calls.
class FakeFileManager {
public:
    // Blocks until acquired_cb reports that the bus has granted the name, so calls made after
    // construction find the service.
    FakeFileManager()
    {
        m_thread = std::thread([this] { serve(); });
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_ready; });
    }
    ~FakeFileManager()
    {
        // The loop is running by now, because the constructor waited for a callback from it. The
        // join keeps the members alive until the last callback is done.
        g_main_loop_quit(m_loop);
        m_thread.join();
    }
    // Waits without a time limit for the first recorded call and returns a copy. The call stays in
    // the list, so asking again gives the same one.
    std::vector<std::string> wait_for_call()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_calls.empty(); });
        return m_calls.front();
    }

private:
    static void method_cb(GDBusConnection*, char const*, char const*, char const*, char const* method, GVariant* parameters,
        GDBusMethodInvocation* invocation, gpointer self)
    {
        auto* manager = static_cast<FakeFileManager*>(self);
        if (std::string_view(method) != "ShowItems") {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
            return;
        }
        GVariantIter* uris = nullptr;
        char const* startup = nullptr;
        // The iterator is allocated and must be freed, while "&s" lends a pointer into the
        // parameters. The strings read in the loop are borrowed the same way, so they are copied
        // into the vector.
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        std::vector<std::string> seen;
        char const* uri = nullptr;
        while (g_variant_iter_next(uris, "&s", &uri))
            seen.emplace_back(uri);
        g_variant_iter_free(uris);
        {
            std::lock_guard lock(manager->m_mutex);
            // Recorded before the reply is sent, so the call is already in the list when the
            // caller gets its answer.
            manager->m_calls.push_back(std::move(seen));
        }
        manager->m_changed.notify_all();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static void acquired_cb(GDBusConnection*, char const*, gpointer self)
    {
        auto* manager = static_cast<FakeFileManager*>(self);
        std::lock_guard lock(manager->m_mutex);
        manager->m_ready = true;
        manager->m_changed.notify_all();
    }

    void serve()
    {
        GMainContext* context = g_main_context_new();
        // Has to precede the registrations below: GDBus runs their callbacks in the context that
        // is thread-default at that moment, and this thread's loop serves just this one.
        g_main_context_push_thread_default(context);
        m_loop = g_main_loop_new(context, false);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(g_getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION), nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
            "</method></interface></node>",
            nullptr);
        static GDBusInterfaceVTable const vtable { method_cb, nullptr, nullptr, {} };
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this, nullptr, nullptr);
        // Requested after the object is registered, so whoever sees the name can already call
        // ShowItems.
        auto owner = g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, acquired_cb, nullptr, this, nullptr);
        g_main_loop_run(m_loop);
        g_bus_unown_name(owner);
        g_dbus_node_info_unref(node);
        g_object_unref(bus);
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::thread m_thread;
    GMainLoop* m_loop { nullptr };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ready { false };
    std::vector<std::vector<std::string>> m_calls;
};

TEST(GioDesktop, RevealsFilesThroughTheFileManagerService)
{
    ASSERT_NE(g_getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "runs under scripts/test-env";
    GioDesktop desktop;
    TempDir dir;
    write_text(dir.path() / "tovix data.zip", "x");
    // Runs before the fake exists, so there is no service to answer the call.
    EXPECT_THAT(desktop.show_items({ (dir.path() / "tovix data.zip").string() }).error().message(), HasSubstr("the file manager did not answer"));

    FakeFileManager manager;
    FixedPathResolver paths({ { BaseDirectory::AppData, dir.path() } });
    OpenerPlugin opener(desktop, paths);
    json_of(call_with_file_scopes(opener, "reveal_item_in_dir", { { "path", (dir.path() / "tovix data.zip").string() } }));
    // Paths travel as file URIs, so the space in the name arrives as %20.
    EXPECT_EQ(manager.wait_for_call(), (std::vector<std::string> { "file://" + (dir.path() / "tovix%20data.zip").string() }));
}

TEST(GioDesktop, OpensAddressesWithTheDesktopsDefaultHandler)
{
    // A private desktop: one handler for https that records what it was given.
    TempDir home;
    auto record = home.path() / "opened.txt";
    // GIO puts the address in place of %u; the extra "sh" fills $0, so the address becomes $1.
    // Writing to opened.tmp and renaming it makes opened.txt appear complete, which matters
    // because the test reads it as soon as it exists.
    write_text(home.path() / "data" / "applications" / "tovix-test-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Recorder\nMimeType=x-scheme-handler/https;\n"
        "Exec=/bin/sh -c 'printf %s \"$1\" > "
            + (home.path() / "opened.tmp").string() + " && mv " + (home.path() / "opened.tmp").string() + " " + record.string() + "' sh %u\n");
    write_text(home.path() / "config" / "mimeapps.list", "[Default Applications]\nx-scheme-handler/https=tovix-test-browser.desktop\n");
    // Set before the desktop looks for a handler. The last one names a folder that does not exist,
    // so the machine's own applications there stay out of the lookup.
    g_setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), true);
    g_setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), true);
    g_setenv("XDG_DATA_DIRS", (home.path() / "none").c_str(), true);

    GioDesktop desktop;
    FixedPathResolver paths({});
    OpenerPlugin opener(desktop, paths);
    json_of(call(opener, "open_url", { { "url", "https://example.com/legal?x=1&y=2" } }));
    // The handler runs as its own process; wait until it has written its record.
    for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The ? and & must arrive unchanged. The loop above allows about ten seconds for the handler
    // to start and write.
    EXPECT_EQ(read_text(record), "https://example.com/legal?x=1&y=2");
}

}
