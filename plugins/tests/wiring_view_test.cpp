// The page plugins through the real framework and a real WebKit view: the
// adapter's arguments, scopes, threads and answers as the page receives them.

#include "config/access/desktop_access.h"
#include "framework/tests/test_app.h"
#include "plugins/tests/test_support.h"
#include "plugins/wiring/page_plugin_registrations.h"
#include "runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtk/gtk.h>
#include <sqlite3.h>

#include <mutex>
#include <thread>

using namespace tovix;
using namespace tovix::plugins;
using tovix::framework::Json;
using tovix::framework::testing::TestApp;
using tovix::framework::testing::harness_page;
namespace fs = std::filesystem;

namespace {

// Keeps each opened address with the thread that opened it. Calls come from a pool thread while
// the test reads from its own, so both sides take m_mutex.
class RecordingDesktop final : public Desktop {
public:
    Result<void> open_uri(std::string const& uri) override
    {
        std::lock_guard lock(m_mutex);
        m_opened.push_back({ uri, std::this_thread::get_id() });
        return {};
    }
    // Accepts without recording: the one reveal call in these tests expects a refusal.
    Result<void> show_items(std::vector<std::string> const&) override { return {}; }
    // Hands out a copy made under the lock, so the caller can go through it after the mutex is
    // released.
    std::vector<std::pair<std::string, std::thread::id>> opened()
    {
        std::lock_guard lock(m_mutex);
        return m_opened;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::thread::id>> m_opened;
};

// Answers at once with the default path, on the thread GTK dialogs need.
class PickingDialogs final : public FileDialogs {
public:
    void show(FileDialogRequest request, Done done) override
    {
        // Once one call comes from another thread the flag stays false, so a single check at the
        // end of a test covers the earlier calls too.
        on_main = on_main && std::this_thread::get_id() == main_thread;
        // Runs before show returns. Without a default path the answer is a list holding one empty
        // string, not an empty list.
        done(std::vector<std::string> { request.default_path.value_or("") });
    }
    // Taken when the object is made, so the fixture has to be built on the thread that runs GTK.
    std::thread::id main_thread = std::this_thread::get_id();
    bool on_main { true };
};

// Each test calls build() once and then talks to the page through settle() or m_t.js(). Members
// are destroyed in reverse order: the application goes first, then the runtime and the fakes, and
// the temporary folder last.
class PluginsInView : public ::testing::Test {
protected:
    PluginsInView()
    {
        // m_data and m_local are the same path; creating a directory that exists already is no
        // error.
        for (auto const& dir : { m_data, m_local, m_cache, m_download })
            fs::create_directories(dir);
        // Stands for a file of the web engine. Tests expect the page to be refused it and its text
        // to stay as written here.
        plugins::testing::write_text(m_local / "cookies", "secret");
        m_t.pages["/index.html"] = harness_page();
    }

    // Registers the real plugins with fixed folders and fake desktop and dialogs. Positions are
    // left null, so the host makes its own source.
    void build(bool follow_focus = false)
    {
        PagePluginDeps deps;
        deps.app = { "Tovix", "social.tovix.test", "1.0.6", "0.1.0", {} };
        deps.access = m_table;
        deps.paths = m_paths;
        deps.desktop = m_desktop;
        deps.dialogs = m_dialogs;
        framework::AppBuilder builder(m_t.settings(), m_runtime->handle());
        for (auto& registration : page_plugin_registrations(std::move(deps)))
            EXPECT_TRUE(builder.add_plugin(std::move(registration)));
        // Rebuilds the full command name, such as "plugin:fs|size", and asks the table whether the
        // calling view may use it. The same table also goes into the dependencies, where it
        // supplies the scopes: a call can pass here and still be refused for its path.
        builder.set_access_check([table = m_table](framework::AccessRequest const& request) {
            auto command = "plugin:" + std::string(request.plugin) + "|" + std::string(request.command);
            auto origin = request.origin == framework::CallOrigin::Local ? access::CallOrigin::local() : access::CallOrigin::remote("");
            return table->check(command, request.webview_label, request.webview_label, origin).has_value();
        });
        // The hook runs after the plugins' set-up, which has by then stored the WindowFocus that
        // follow_window_focus looks up.
        if (follow_focus) {
            builder.set_setup([](framework::AppHandle& app) -> Result<> {
                follow_window_focus(app, "main");
                return {};
            });
        }
        m_t.build(std::move(builder));
    }

    // The call is pasted in as JavaScript source, so it must be one expression; a chained
    // .then(...) works as well. The page answers {"ok": value} or {"err": reason}, the shapes that
    // ok() and err() build for comparison.
    Json settle(std::string const& call) { return m_t.js("return await settle(" + call + ")"); }
    // Brace lists turn into JSON by their form: ok({ 2, 2 }) holds the array [2,2], while a list
    // of pairs with text keys, as in the "bytes" case, holds an object.
    static Json ok(Json value) { return { { "ok", std::move(value) } }; }
    static Json err(Json value) { return { { "err", std::move(value) } }; }

    // Declared first because the folders below are built from its path, and so that it outlives
    // the application that keeps files open in it.
    plugins::testing::TempDir m_root;
    fs::path m_data = m_root.path() / "data";
    // As on the desktop: local data is the data folder, where the web
    // engine keeps its own files.
    fs::path m_local = m_data;
    fs::path m_cache = m_root.path() / "cache";
    fs::path m_download = m_root.path() / "Downloads";
    // Only these four folders are known to the tests; the cases name no other base directory.
    std::shared_ptr<FixedPathResolver> m_paths = std::make_shared<FixedPathResolver>(std::map<BaseDirectory, fs::path> {
        { BaseDirectory::AppData, m_data },
        { BaseDirectory::AppLocalData, m_local },
        { BaseDirectory::AppCache, m_cache },
        { BaseDirectory::Download, m_download },
    });
    std::shared_ptr<access::AccessTable const> m_table = std::make_shared<access::AccessTable const>(access::desktop_access_table(plugins::testing::test_hosts()));
    std::shared_ptr<RecordingDesktop> m_desktop = std::make_shared<RecordingDesktop>();
    std::shared_ptr<PickingDialogs> m_dialogs = std::make_shared<PickingDialogs>();
    // Declared before m_t, because the application is built with this runtime's handle and must be
    // gone before the runtime is.
    std::unique_ptr<Runtime> m_runtime = std::move(*Runtime::create({ .workers = 2 }));
    TestApp m_t;
};

TEST_F(PluginsInView, PageCallsReachThePluginsAndGetTheirAnswers)
{
    build();
    auto const cookies = (m_local / "cookies").string();
    auto const export_path = (m_download / "Tovix" / "x.zip").string();
    // The cases share one application and run in order, and later ones rely on earlier ones: mkdir
    // makes the folder that write_file fills, and load opens the database that execute and select
    // use. In the two-row insert, X'C328' is the bytes C3 28, which is not valid UTF-8, and the
    // answer {2, 2} fits two new rows with the last at rowid 2.
    struct Case {
        std::string call;
        Json expected;
    } const cases[] = {
        { "invoke('plugin:os|platform')", ok("linux") },
        { "invoke('plugin:app|version')", ok("1.0.6") },
        { "invoke('plugin:path|resolve_directory', { directory: 'AppData' })", ok(m_data.string()) },
        // Blocking plugins answer from the pool; bytes arrive as bytes.
        { "invoke('plugin:fs|mkdir', { path: 'backup-tmp', options: { baseDir: 'AppCache', recursive: true } })", ok(nullptr) },
        { "invoke('plugin:fs|write_file', { path: 'backup-tmp/a.bin', data: [0, 1, 255], options: { baseDir: 'AppCache' } })", ok(nullptr) },
        { "invoke('plugin:fs|read_file', { path: 'backup-tmp/a.bin', options: { baseDir: 'AppCache' } })", ok({ { "bytes", { 0, 1, 255 } } }) },
        { "invoke('plugin:fs|exists', { path: 'backup-tmp/a.bin', options: { baseDir: 'AppCache' } })", ok(true) },
        // Each call is judged by the scopes its grants carry.
        { "invoke('plugin:fs|read_file', { path: 'cookies', options: { baseDir: 'AppLocalData' } })", err("forbidden path: " + cookies) },
        { "invoke('plugin:fs|mkdir', { path: 'Tovix', options: { baseDir: 'Download' } })", ok(nullptr) },
        { "invoke('plugin:fs|write_file', { path: 'Tovix/x.zip', data: [80, 75], options: { baseDir: 'Download' } })", ok(nullptr) },
        { "invoke('plugin:fs|read_file', { path: 'Tovix/x.zip', options: { baseDir: 'Download' } })", err("forbidden path: " + export_path) },
        { "invoke('plugin:opener|open_url', { url: 'sms:+4930' })", err("Not allowed to open url sms:+4930") },
        { "invoke('plugin:opener|open_url', { url: 'https://example.com/terms' })", ok(nullptr) },
        { "invoke('plugin:opener|reveal_item_in_dir', { path: '/etc/passwd' })", err("forbidden path: /etc/passwd") },
        { "invoke('plugin:http|fetch', { url: 'https://elsewhere.example/x' })", err("url not allowed on the configured scope: https://elsewhere.example/x") },
        // SQL on its own workers; text that is not UTF-8 still answers.
        { "invoke('plugin:sql|load', { db: 'sqlite:t.sqlite3' })", ok("sqlite:t.sqlite3") },
        { "invoke('plugin:sql|execute', { db: 'sqlite:t.sqlite3', query: 'CREATE TABLE t (v TEXT)', values: [] })", ok({ 0, 0 }) },
        { "invoke('plugin:sql|execute', { db: 'sqlite:t.sqlite3', query: 'INSERT INTO t VALUES ($1), (CAST(X\\'C328\\' AS TEXT))', values: ['ä'] })", ok({ 2, 2 }) },
        { "invoke('plugin:sql|select', { db: 'sqlite:t.sqlite3', query: 'SELECT v FROM t', values: [] }).then(rows => rows.length)", ok(2) },
        // Main-thread plugins.
        { "invoke('plugin:dialog|save', { defaultPath: '/tmp/tovix-data.zip', filters: [{ name: 'Tovix backup', extensions: ['zip'] }] })", ok("/tmp/tovix-data.zip") },
        { "invoke('plugin:window|title')", ok("test") },
        // Granted but not built, and not granted at all.
        { "invoke('plugin:window|theme')", err("Command theme not found") },
        { "invoke('plugin:window|close')", err("Command plugin:window|close not allowed by ACL") },
        { "invoke('plugin:fs|size', { path: 'x' })", err("Command plugin:fs|size not allowed by ACL") },
    };
    // A failed case does not stop the loop; the call is printed to tell which one it was.
    for (auto const& c : cases)
        EXPECT_EQ(settle(c.call), c.expected) << c.call;

    // The bytes 80 and 75 are "PK" in ASCII. The page may write this file but not read it back, so
    // the test looks on disk.
    EXPECT_EQ(plugins::testing::read_text(m_download / "Tovix" / "x.zip"), "PK");
    auto opened = m_desktop->opened();
    // One entry means that the refused sms: address never got as far as the desktop. The assertion
    // also guards the indexing below.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].first, "https://example.com/terms");
    // The dialogs' thread id was taken when the fixture was built, so it serves as the main thread
    // for this comparison too.
    EXPECT_NE(opened[0].second, m_dialogs->main_thread) << "the opener blocks on D-Bus and must not run on the main thread";
    EXPECT_TRUE(m_dialogs->on_main);
}

// The page's write rule retries on SQLite's lock text; the plugin must pass
// it through the bridge unchanged, and keep the page inside its folder.
TEST_F(PluginsInView, PageDatabasesRetryOnALockAndStayInTheDataFolder)
{
    build();
    auto const db = std::string("'sqlite:chat.sqlite3'");
    // The query goes between double quotes, so it may hold single quotes but no double ones. The
    // value 'a' is sent with each statement, also with CREATE TABLE, which has no placeholder for
    // it.
    auto execute = [&](std::string const& query) {
        return settle("invoke('plugin:sql|execute', { db: " + db + ", query: \"" + query + "\", values: ['a'] })");
    };
    EXPECT_EQ(settle("invoke('plugin:sql|load', { db: " + db + " })"), ok("sqlite:chat.sqlite3"));
    EXPECT_EQ(execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"), ok({ 0, 0 }));

    // A second connection in the same process plays the rival writer.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((m_data / "chat.sqlite3").c_str(), &other), SQLITE_OK);
    // An exclusive transaction keeps other connections from writing until it ends, so the page's
    // insert below has to fail.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto locked = execute("INSERT INTO t (v) VALUES ($1)");
    ASSERT_TRUE(locked.contains("err")) << locked;
    // 5 is SQLITE_BUSY. Both the words and the code are checked because the page decides by this
    // text whether to retry.
    EXPECT_THAT(locked["err"].get<std::string>(), ::testing::AllOf(::testing::HasSubstr("database is locked"), ::testing::HasSubstr("(code: 5)")));
    // Ending the transaction frees the lock for the same insert to be tried again.
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The new row gets id 1, which shows that the refused insert left nothing behind.
    EXPECT_EQ(execute("INSERT INTO t (v) VALUES ($1)"), ok({ 1, 1 }));
    EXPECT_EQ(settle("invoke('plugin:sql|select', { db: " + db + ", query: 'SELECT id, v FROM t', values: [] })"), ok(Json::parse(R"([{"id":1,"v":"a"}])")));

    // Put beside the page's own databases, with a name that looks like one. Its text is compared
    // at the end to show that the refused load did not touch it.
    plugins::testing::write_text(m_data / "hsts-storage.sqlite", "engine");
    // Each promise is turned into text, 'allowed' or the error, so one refusal does not end
    // Promise.all early and each outcome can be checked by its place.
    auto refused = m_t.js(R"(return await Promise.all([
        invoke('plugin:sql|load', { db: 'sqlite:/etc/passwd' }),
        invoke('plugin:sql|execute', { db: 'sqlite:chat.sqlite3', query: "ATTACH '/tmp/other.db' AS o", values: [] }),
        invoke('plugin:sql|load', { db: 'sqlite:hsts-storage.sqlite' }),
        invoke('plugin:sql|load', { db: 'sqlite:cookies' }),
      ].map(p => p.then(() => 'allowed', e => String(e)))))");
    // The checks below index up to 3, so a wrong size has to stop the test here.
    ASSERT_EQ(refused.size(), 4u) << refused;
    EXPECT_THAT(refused[0].get<std::string>(), ::testing::HasSubstr("invalid database name"));
    EXPECT_THAT(refused[1].get<std::string>(), ::testing::HasSubstr("not authorized"));
    EXPECT_FALSE(fs::exists("/tmp/other.db"));
    // The web engine's own files in the shared folder stay out of reach.
    EXPECT_EQ(refused[2], "forbidden path: " + (m_data / "hsts-storage.sqlite").string());
    EXPECT_EQ(refused[3], "forbidden path: " + (m_data / "cookies").string());
    EXPECT_EQ(plugins::testing::read_text(m_data / "hsts-storage.sqlite"), "engine");
    EXPECT_EQ(plugins::testing::read_text(m_data / "cookies"), "secret");
}

// A page can be reloaded between BEGIN and COMMIT; the next page finds the
// database as the last commit left it, and can begin and write.
TEST_F(PluginsInView, AReloadRollsBackTheTransactionThePageLeftOpen)
{
    build();
    // Unlike the helper in the test before, this one also takes the command, so it serves both
    // execute and select, and it sends no values.
    auto sql = [&](std::string const& command, std::string const& query) {
        return settle("invoke('plugin:sql|" + command + "', { db: 'sqlite:chat.sqlite3', query: \"" + query + "\", values: [] })");
    };
    EXPECT_EQ(settle("invoke('plugin:sql|load', { db: 'sqlite:chat.sqlite3' })"), ok("sqlite:chat.sqlite3"));
    EXPECT_EQ(sql("execute", "CREATE TABLE t (v TEXT)"), ok({ 0, 0 }));
    // Only success matters here; what BEGIN answers with is left open.
    EXPECT_TRUE(sql("execute", "BEGIN").contains("ok"));
    EXPECT_EQ(sql("execute", "INSERT INTO t VALUES ('left open')"), ok({ 1, 1 }));

    // Replaces the page while the application and its plugins live on, so whatever the old page
    // left open is theirs to end.
    m_t.navigate("");
    EXPECT_EQ(settle("invoke('plugin:sql|load', { db: 'sqlite:chat.sqlite3' })"), ok("sqlite:chat.sqlite3"));
    // SQLite refuses BEGIN inside an open transaction, so success shows that the old one is over.
    auto written = sql("execute", "BEGIN; INSERT INTO t VALUES ('next page'); COMMIT");
    EXPECT_TRUE(written.contains("ok")) << written;
    // 'left open' is missing because its insert was never committed.
    EXPECT_EQ(sql("select", "SELECT v FROM t"), ok(Json::parse(R"([{"v":"next page"}])")));

    // What the page sees is what is on disk.
    sqlite3* other = nullptr;
    // A separate connection sees only committed rows, so it cannot be misled by the state of the
    // plugin's own connection.
    ASSERT_EQ(sqlite3_open((m_data / "chat.sqlite3").c_str(), &other), SQLITE_OK);
    // Starts at -1 so that a query that fails cannot pass for a real count.
    int rows = -1;
    // sqlite3_exec calls this once per result row, and count(*) gives exactly one. Returning 0
    // lets the query go on; any other value would abort it.
    sqlite3_exec(other, "SELECT count(*) FROM t", [](void* out, int, char** values, char**) {
        *static_cast<int*>(out) = std::atoi(values[0]);
        return 0;
    }, &rows, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(rows, 1);
}

// Files a page opened are its own: a reload closes them, and the next page
// cannot reach them by their numbers.
TEST_F(PluginsInView, AReloadClosesTheFilesThePageLeftOpen)
{
    build();
    auto const file = m_cache / "left-open.bin";
    // The plugins run inside the test process, so their open files show up among its own
    // descriptors as links to the path.
    auto descriptors_on_file = [&] {
        int count = 0;
        for (auto const& entry : fs::directory_iterator("/proc/self/fd")) {
            // A descriptor may close between listing and reading. The error then yields an empty
            // path, which does not match, instead of an exception.
            std::error_code error;
            if (fs::read_symlink(entry.path(), error) == file)
                ++count;
        }
        return count;
    };
    auto opened = settle("invoke('plugin:fs|open', { path: 'left-open.bin', options: { baseDir: 'AppCache', write: true, create: true } })");
    ASSERT_TRUE(opened.contains("ok") && opened["ok"].is_number()) << opened;
    // Kept as text and used again after the reload, to play a page that tries an old number.
    auto const rid = opened["ok"].dump();
    auto write = [&] { return settle("invoke('plugin:fs|write', { rid: " + rid + ", data: [1] })"); };
    // The answer 1 is the one byte written.
    EXPECT_EQ(write(), ok(1));
    EXPECT_EQ(descriptors_on_file(), 1);

    m_t.navigate("");
    EXPECT_EQ(write(), err("bad resource id " + rid));
    EXPECT_EQ(descriptors_on_file(), 0);
    // The byte from the first write is on disk, and the refused second write added none.
    EXPECT_EQ(plugins::testing::read_text(file), "\x01");
}

TEST_F(PluginsInView, FocusChangesReachThePageAsEvents)
{
    build(true);
    // "main" is the label build(true) asked the hook to follow, and also the default label of the
    // window plugin.
    GtkWindow* window = m_t.handle().gtk_window("main");
    ASSERT_NE(window, nullptr);
    // Following the window reports its present state, then every change
    // (the display may give the new window focus meanwhile).
    auto last_told = [&] { return m_t.js("return window.events.length ? window.events[window.events.length - 1] : null"); };
    // Events arrive through the main loop, so the test keeps it turning. The window is asked anew
    // each time, because the display may change its focus while the test waits. Until the first
    // event last_told gives null, which is not an object.
    EXPECT_TRUE(m_t.spin_until([&] {
        auto last = last_told();
        return last.is_object() && last["payload"]["focused"] == bool(gtk_window_is_active(window));
    }));
    EXPECT_EQ(last_told()["event"], "window://focus-changed");
    bool focused = gtk_window_is_active(window);
    EXPECT_EQ(settle("invoke('plugin:window|is_focused')"), ok(focused));
    // The display may already have caused several events, so later checks count from here and not
    // from zero.
    auto told_before = m_t.js("return window.events.length").get<std::size_t>();

    // GTK turns focus events into "is-active"; each change is told once.
    auto send_focus = [&](bool in) {
        // Builds the event a display server would send, so the test can change focus without one
        // taking part.
        GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
        // gdk_event_free drops a reference to the event's window, so the event needs one of its
        // own.
        event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
        event->focus_change.send_event = TRUE;
        event->focus_change.in = in;
        gtk_widget_send_focus_change(GTK_WIDGET(window), event);
        gdk_event_free(event);
    };
    // Three events make two changes. If the window starts unfocused, they say true, true, false;
    // the repeat is not told, and the page hears true, then false.
    send_focus(!focused);
    send_focus(!focused);
    send_focus(focused);
    EXPECT_TRUE(m_t.spin_until([&] { return m_t.js("return window.events.length") == told_before + 2; }));
    auto told = m_t.js("return window.events.slice(" + std::to_string(told_before) + ").map(e => e.payload.focused)");
    // The slice holds what came after told_before, so an extra or swapped event would show here.
    EXPECT_EQ(told, Json({ !focused, focused }));
    // The last event put the window back in its first state, and the plugin reads that live.
    EXPECT_EQ(settle("invoke('plugin:window|is_focused')"), ok(focused));
}

}
