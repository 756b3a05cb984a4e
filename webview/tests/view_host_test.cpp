// What the page asks of its host, through real views: downloads, new windows,
// navigation and load reports, permissions, view operations, cookies and the
// side mouse buttons.
#include "webview/cookies.h"
#include "webview/scheme_responder.h"
#include "webview/tests/view_test_support.h"
#include "webview/view_operations.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

using namespace tovix::webview;
using namespace tovix::webview::testing;
namespace fs = std::filesystem;

namespace {

// Makes a uniquely named folder and deletes the whole tree when it goes out of scope. Declare it
// before a view that uses the folder: locals are destroyed in reverse order, so the view goes
// first.
struct TempFolder {
    fs::path path;
    TempFolder()
    {
        // mkdtemp replaces the six X's in place, so it needs this writable string; the pointer it
        // returns is copied into path before the string dies.
        std::string pattern = (fs::temp_directory_path() / "tovix-view-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path); }
};

// A file that does not exist reads as an empty string, so callers can poll for content without
// checking for the file first.
std::string read_file(fs::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Views on one context whose scheme "tovixhost" serves the test's pages.
class HostView : public ::testing::Test {
protected:
    // A failed assertion here returns from SetUp, and GoogleTest then skips the test body, so
    // tests can rely on the context, window and box being there.
    void SetUp() override
    {
        ASSERT_TRUE(gtk_ready()) << "no display";
        m_context = WebContext::create_ephemeral();
        // Looks pages up by path alone. The query plays no part, so "/a?first" and "/a?supplied"
        // both serve the "/a" page and tests can use queries to tell requests apart.
        auto serve = [this](std::string const&, SchemeRequest request, SchemeResponder responder) {
            SchemeResponse response;
            std::string body;
            if (auto page = pages.find(request.path); page != pages.end()) {
                response.headers.add("content-type", "text/html");
                body = page->second;
            } else {
                // A path that is not in the map answers 404 with an empty body and no content
                // type.
                response.status = 404;
            }
            response.owned_body.assign(body.begin(), body.end());
            std::move(responder).respond(std::move(response));
        };
        // A context refuses a second registration of the same scheme. GoogleTest makes a new
        // fixture for each test, so each one registers on a context of its own.
        ASSERT_TRUE(m_context->register_custom_scheme("tovixhost", serve));
        m_window = std::make_unique<Window>();
        m_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(m_window->window), m_box);
        gtk_window_set_default_size(GTK_WINDOW(m_window->window), 400, 300);
        gtk_widget_show_all(m_window->window);
    }

    // Puts a view into m_box and replaces whatever context the caller set with the fixture's
    // ephemeral one. Tests that need another context or parent call build_webview themselves.
    std::unique_ptr<ViewHandle> build(ViewAttributes attributes = {})
    {
        attributes.context = m_context;
        auto view = build_webview(m_box, std::move(attributes), PlatformAttributes {});
        EXPECT_TRUE(view);
        WebKitSettings* settings = webkit_web_view_get_settings((*view)->webview());
        // Scripts run through evaluate come without a user's gesture, and WebKit would otherwise
        // block their window.open calls before the host is asked.
        webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
        return std::move(*view);
    }

    static bool load(ViewHandle& view, std::string const& url)
    {
        view_load_url(view, url);
        // Both conditions are needed: a view that still shows the previous page may count as idle,
        // and the URL can change before the load has ended.
        return run_until([&] { return !webkit_web_view_is_loading(view.webview()) && view_current_url(view) == url; });
    }

    // Only "/a" has a title. Tests use that: the title "A" proves that this page has loaded, while
    // waiting for "/b" has to go by the URL. Entries may be added up to the moment a page is
    // requested.
    std::map<std::string, std::string> pages {
        { "/a", "<!doctype html><title>A</title><p>a" },
        { "/b", "<!doctype html><p>b" },
    };
    // Member order matters on teardown. The window goes first, then this reference to the context,
    // and last the pages, which the scheme handler reads through the fixture.
    std::shared_ptr<WebContext> m_context;
    // Made once GTK is up.
    std::unique_ptr<Window> m_window;
    // Owned by the window it was added to, so it is valid only as long as m_window keeps that
    // window alive.
    GtkWidget* m_box { nullptr };
};

// One call of the completion handler. The path is empty when the download was refused.
struct Finished {
    std::string url;
    std::optional<fs::path> path;
    bool success;
};

}

// Points the user's download folder at a temporary one, then runs real downloads one after another
// and compares the reported path and the file's content with what the current decide function
// should lead to.
TEST_F(HostView, DownloadsGoToFreeNamesOrWhereTheHandlerSays)
{
    TempFolder home;
    fs::path const downloads = home.path / "downloads";
    fs::create_directories(home.path / "config");
    fs::create_directory(downloads);
    // GLib finds the download folder in user-dirs.dirs below the configuration folder. It caches
    // the answer, so the file and the variable must be in place before the reload below.
    std::ofstream(home.path / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
    setenv("XDG_CONFIG_HOME", (home.path / "config").c_str(), 1);
    g_reload_user_special_dirs_cache();
    // These two names are taken from the start, so the first download of each must already get a
    // number.
    std::ofstream(downloads / "archive.tar.gz") << "old";
    std::ofstream(downloads / "README") << "old";

    // The view's handler captures this variable by reference, so assigning a new function later
    // changes the answer of the view that is already built.
    std::function<bool(fs::path&)> decide = [](fs::path&) { return true; };
    std::vector<fs::path> proposed;
    std::vector<Finished> finished;
    ViewAttributes attributes;
    // The destination comes in as the proposed path and is also the way out: writing to it
    // redirects the download, and returning false refuses it.
    attributes.download_started_handler = [&](std::string, fs::path& destination) {
        proposed.push_back(destination);
        return decide(destination);
    };
    attributes.download_completed_handler = [&](std::string const& url, std::optional<fs::path> const& path, bool success) {
        finished.push_back({ url, path, success });
    };
    auto view = build(std::move(attributes));
    // Starts one download and waits for its report, so the next one sees the files this one left.
    // Comparing with the earlier count also catches a report that comes twice.
    auto download = [&](std::string const& url) {
        std::size_t const before = finished.size();
        // The call hands the test a reference of its own, which is dropped at once; WebKit keeps
        // the running download alive.
        g_object_unref(webkit_web_view_download_uri(view->webview(), url.c_str()));
        EXPECT_TRUE(run_until([&] { return finished.size() > before; })) << url;
        EXPECT_EQ(finished.size(), before + 1);
        return finished.back();
    };

    // WebKit downloads no custom-scheme URL; files and data URLs it does.
    fs::path const source = home.path / "source";
    fs::create_directory(source);
    // Also writes the file it names. The stream is a temporary, so the content is flushed and
    // closed before the URL is returned. The path goes into the URL without escaping, so names
    // must need none.
    auto file_url = [&](std::string const& name) {
        std::ofstream(source / name) << "file " << name;
        return "file://" + (source / name).string();
    };
    // The order counts: each "photo.jpg" stays on disk, so the next takes (1) and then (2). The
    // number goes before the whole ".tar.gz", and at the end of a name without a dot.
    struct Case {
        std::string name;
        fs::path expected;
    } const cases[] = {
        { "photo.jpg", downloads / "photo.jpg" },
        { "photo.jpg", downloads / "photo (1).jpg" },
        { "photo.jpg", downloads / "photo (2).jpg" },
        { "archive.tar.gz", downloads / "archive (1).tar.gz" },
        { "README", downloads / "README (1)" },
    };
    for (auto const& c : cases) {
        auto const url = file_url(c.name);
        auto done = download(url);
        EXPECT_EQ(done.url, url);
        EXPECT_TRUE(done.success);
        EXPECT_EQ(done.path, c.expected);
        EXPECT_EQ(read_file(c.expected), "file " + c.name);
    }
    // The file that held the name first keeps its content; the download went beside it.
    EXPECT_EQ(read_file(downloads / "README"), "old");

    // A data URL carries no file name, so WebKit makes one up. Only its start is checked, as the
    // rest is WebKit's choice.
    auto data = download("data:image/png;base64,iVBORw0KGgo=");
    ASSERT_TRUE(data.success);
    EXPECT_EQ(data.path->parent_path(), downloads);
    EXPECT_TRUE(data.path->filename().string().starts_with("Unknown")) << *data.path;

    fs::path const elsewhere = home.path / "elsewhere.bin";
    // The path set here lies outside the download folder and is taken as it stands.
    decide = [&](fs::path& destination) {
        destination = elsewhere;
        return true;
    };
    auto moved = download(file_url("moved"));
    EXPECT_EQ(moved.path, elsewhere);
    EXPECT_EQ(read_file(elsewhere), "file moved");

    decide = [](fs::path&) { return false; };
    auto refused = download(file_url("refused"));
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.path, std::nullopt);
    // Gives a second report of the same refusal the chance to arrive before the count: five cases
    // plus the data, moved and refused downloads make eight.
    run_pending();
    EXPECT_EQ(finished.size(), std::size(cases) + 3) << "a refused download is reported once";
    EXPECT_FALSE(fs::exists(downloads / "refused"));

    // A refusal must not affect later downloads of the same view. The source file lies in another
    // folder, so the name "after" is still free and gets no number.
    decide = [](fs::path&) { return true; };
    auto after = download(file_url("after"));
    EXPECT_TRUE(after.success);
    EXPECT_EQ(after.path, downloads / "after");
}

namespace {

// Finds open top-level windows by their exact title. The pointers carry no reference and are valid
// only until the window is destroyed.
std::vector<GtkWindow*> windows_titled(std::string const& title)
{
    std::vector<GtkWindow*> found;
    GList* all = gtk_window_list_toplevels();
    for (GList* item = all; item; item = item->next) {
        // A window may have no title, in which case GTK returns null, which must not reach the
        // string comparison.
        char const* t = gtk_window_get_title(GTK_WINDOW(item->data));
        if (t && title == t)
            found.push_back(GTK_WINDOW(item->data));
    }
    // The list belongs to the caller, but the windows in it do not, so only the list is freed.
    g_list_free(all);
    return found;
}

// Returns null unless the window holds exactly one box with exactly one web view in it, so a
// change in how new windows are built shows up here.
WebKitWebView* view_in(GtkWindow* window)
{
    auto boxes = children_of(GTK_WIDGET(window));
    if (boxes.size() != 1 || !GTK_IS_BOX(boxes[0]))
        return nullptr;
    auto views = children_of(boxes[0]);
    return views.size() == 1 && WEBKIT_IS_WEB_VIEW(views[0]) ? WEBKIT_WEB_VIEW(views[0]) : nullptr;
}

}

// Takes one opener through the three answers in turn: allowed windows of their own, a refusal, and
// a view the handler supplies. The handler reads answer and supply by reference, so the test
// switches between them without a new view.
TEST_F(HostView, WindowOpenGetsAWindowOfItsOwnTheHandlersViewOrNothing)
{
    NewWindowDecision answer = NewWindowAllow {};
    std::vector<std::string> asked;
    // WebKit wants a supplied view made while it asks.
    bool supply = false;
    std::unique_ptr<ViewHandle> supplied;
    ViewAttributes attributes;
    attributes.new_window_handler = [&](std::string const& url, NewWindowInfo info) -> NewWindowDecision {
        asked.push_back(url);
        EXPECT_TRUE(info.opener);
        // The scripts pass window.open no features, so no position or size is asked for.
        EXPECT_FALSE(info.position || info.size);
        if (!supply)
            return answer;
        PlatformAttributes related;
        // WebKit accepts a view for window.open only if it is related to the one that asked, so it
        // must be built from the opener.
        related.related_view = info.opener;
        supplied = MUST(build_webview(m_box, ViewAttributes {}, std::move(related)));
        return NewWindowUseView { GObjectPtr<WebKitWebView>::ref(supplied->webview()) };
    };
    auto opener = build(std::move(attributes));
    ASSERT_TRUE(load(*opener, "tovixhost://host/a"));

    // A new window's title is the URL it was opened with. The two differ, which lets
    // windows_titled tell them apart.
    std::string const first = "tovixhost://host/a?first", second = "tovixhost://host/b?second";
    EXPECT_EQ(evaluate(*opener, "window.open('" + first + "') !== null"), "true");
    EXPECT_EQ(evaluate(*opener, "window.open('" + second + "') !== null"), "true");
    EXPECT_EQ(asked, (std::vector<std::string> { first, second }));
    // Both windows exist as soon as evaluate has returned, so they are looked up without waiting.
    auto first_windows = windows_titled(first), second_windows = windows_titled(second);
    ASSERT_EQ(first_windows.size(), 1u);
    ASSERT_EQ(second_windows.size(), 1u);
    WebKitWebView* first_view = view_in(first_windows[0]);
    WebKitWebView* second_view = view_in(second_windows[0]);
    ASSERT_TRUE(first_view && second_view);
    // "/a" has a title to wait for. "/b" has none, so the second view is judged by its URL and by
    // having stopped loading.
    EXPECT_TRUE(run_until([&] { return g_strcmp0(webkit_web_view_get_title(first_view), "A") == 0; }));
    EXPECT_TRUE(run_until([&] { return g_strcmp0(webkit_web_view_get_uri(second_view), second.c_str()) == 0 && !webkit_web_view_is_loading(second_view); }));

    // Closing the first window leaves the second one working.
    auto* kept = GTK_WIDGET(g_object_ref(second_view));
    // The extra reference taken above keeps the second view valid after its own window is
    // destroyed, so its parent can still be asked for at the end.
    gtk_widget_destroy(GTK_WIDGET(first_windows[0]));
    run_pending();
    EXPECT_TRUE(windows_titled(first).empty());
    EXPECT_EQ(gtk_widget_get_parent(kept) != nullptr, true);
    // The second view is showing "/b" without a title, so the title "A" can only come from this
    // new load.
    webkit_web_view_load_uri(second_view, "tovixhost://host/a");
    EXPECT_TRUE(run_until([&] { return g_strcmp0(webkit_web_view_get_title(second_view), "A") == 0; }));
    gtk_widget_destroy(GTK_WIDGET(second_windows[0]));
    run_pending();
    // The window's view went with it.
    EXPECT_EQ(gtk_widget_get_parent(kept), nullptr);
    g_object_unref(kept);

    // Refusing is visible to the page too: window.open returns null instead of a window object.
    answer = NewWindowDeny {};
    EXPECT_EQ(evaluate(*opener, "window.open('tovixhost://host/b?denied') === null"), "true");
    EXPECT_TRUE(windows_titled("tovixhost://host/b?denied").empty());

    supply = true;
    EXPECT_EQ(evaluate(*opener, "window.open('tovixhost://host/a?supplied') !== null"), "true");
    EXPECT_TRUE(run_until([&] { return view_current_url(*supplied) == "tovixhost://host/a?supplied"; }));
}

// Records the handlers' calls for two full loads, a blocked navigation and a popup. Comparing
// whole lists also catches extra calls and a wrong order.
TEST_F(HostView, NavigationAnswersLoadReportsAndTitles)
{
    std::vector<std::string> navigations, titles;
    std::vector<std::pair<PageLoadEvent, std::string>> loads;
    ViewAttributes attributes;
    attributes.navigation_handler = [&](std::string const& url) {
        navigations.push_back(url);
        // Only URLs that contain "blocked" are turned down, so one handler serves both the allowed
        // and the refused navigation.
        return url.find("blocked") == std::string::npos;
    };
    attributes.page_load_handler = [&](PageLoadEvent event, std::string const& url) { loads.emplace_back(event, url); };
    attributes.title_changed_handler = [&](std::string const& title) { titles.push_back(title); };
    attributes.new_window_handler = [](std::string const&, NewWindowInfo) { return NewWindowDeny {}; };
    auto view = build(std::move(attributes));

    ASSERT_TRUE(load(*view, "tovixhost://host/a"));
    using enum PageLoadEvent;
    EXPECT_EQ(loads, (std::vector<std::pair<PageLoadEvent, std::string>> { { Started, "tovixhost://host/a" }, { Finished, "tovixhost://host/a" } }));
    ASSERT_TRUE(load(*view, "tovixhost://host/b"));
    EXPECT_EQ(loads.size(), 4u);
    // Going from "/a" to the untitled "/b" reports an empty title rather than nothing.
    EXPECT_EQ(titles, (std::vector<std::string> { "A", "" }));

    evaluate(*view, "location.href = 'tovixhost://host/a?blocked'; true");
    // Waits for the third question after "/a" and "/b", then lets pending work run, so that a load
    // wrongly let through would show in the URL.
    EXPECT_TRUE(run_until([&] { return navigations.size() == 3; }));
    run_pending();
    EXPECT_EQ(view_current_url(*view), "tovixhost://host/b");
    // New-window actions and responses are not navigations.
    evaluate(*view, "window.open('tovixhost://host/a?popup'); true");
    run_pending();
    EXPECT_EQ(navigations, (std::vector<std::string> { "tovixhost://host/a", "tovixhost://host/b", "tovixhost://host/a?blocked" }));
    // Two pages with two events each; neither the blocked navigation nor the popup added one.
    EXPECT_EQ(loads.size(), 4u);
}

namespace {

// Real pointer input through the X server, as a mouse with side buttons
// gives it.
void xdotool(std::string const& arguments)
{
    // Blocks until xdotool has exited without running the main loop, so the input it makes waits
    // until the caller iterates. The command is split into words but no shell runs it. A failed
    // assertion returns from this helper only, and the caller goes on.
    int status = -1;
    std::string const command = "xdotool " + arguments;
    ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr)) << command;
    ASSERT_EQ(status, 0) << command;
}


// Moves the pointer inside the view, then waits out GTK's double-click time
// so that separate clicks never count as one double click.
std::string pointer_over(ViewHandle const& view)
{
    // Only builds the start of an xdotool command, which moves and waits when the caller runs it.
    // For a view at (100, 50) with a zero allocation offset it gives "mousemove 140 80 sleep 0.6
    // ". The final space lets the caller append actions. The view must be realized, as its GDK
    // window is used.
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view.webview())), &x, &y);
    GtkAllocation allocation;
    gtk_widget_get_allocation(GTK_WIDGET(view.webview()), &allocation);
    return "mousemove " + std::to_string(x + allocation.x + 40) + " " + std::to_string(y + allocation.y + 30) + " sleep 0.6 ";
}

}

// Goes the whole way from a real click through the page's request to the handler and back, with
// the page writing the answer it got into its title.
TEST_F(HostView, ANotificationRequestReachesThePermissionHandler)
{
    std::vector<PermissionKind> asked;
    ViewAttributes attributes;
    attributes.permission_handler = [&](PermissionKind kind) {
        asked.push_back(kind);
        return PermissionDecision::Allow;
    };
    // An ephemeral context denies notifications without asking.
    TempFolder data;
    attributes.context = WebContext::create(data.path);
    // Calls build_webview directly because build would put the fixture's ephemeral context in
    // place of the persistent one.
    auto view = MUST(build_webview(m_box, std::move(attributes), PlatformAttributes {}));
    // The page asks on a real click, as WebKit wants a user's gesture.
    webkit_web_view_load_html(view->webview(), "<body style='margin:0'><div style='height:100vh'></div><script>"
        "document.addEventListener('click', () => Notification.requestPermission().then(p => document.title = 'answer:' + p))</script>",
        "https://example.test/");
    // The base URL given with the HTML becomes the view's URL without being fetched. It also gives
    // the page an https origin, as notifications need a secure one.
    ASSERT_TRUE(run_until([&] { return !webkit_web_view_is_loading(view->webview()) && view_current_url(*view) == "https://example.test/"; }));
    run_pending();
    xdotool(pointer_over(*view) + "click 1");
    // The title may still be null here, and g_str_has_prefix takes no null, so an empty string
    // stands in for it.
    EXPECT_TRUE(run_until([&] { return g_str_has_prefix(webkit_web_view_get_title(view->webview()) ?: "", "answer:"); }));
    EXPECT_STREQ(webkit_web_view_get_title(view->webview()), "answer:granted");
    EXPECT_EQ(asked, std::vector<PermissionKind> { PermissionKind::Notifications });
}

// Runs the view operations in sequence on one view and reads each result back from GTK or WebKit.
// Later steps build on earlier ones, above all on which container the view is in.
TEST_F(HostView, ViewOperationsActOnTheViewAsTheyShould)
{
    ViewAttributes with_inspector;
    // The inspector steps at the end need developer tools switched on when the view is built.
    with_inspector.devtools = true;
    auto view = build(std::move(with_inspector));
    EXPECT_EQ(view_current_url(*view), "");
    // Ties the test to the 2.50 series; another series fails here first.
    EXPECT_TRUE(std::regex_match(webkit_version(), std::regex(R"(2\.50\.\d+)"))) << webkit_version();

    // Only a view placed in a GtkFixed takes bounds; this one is in a box.
    run_pending();
    GtkAllocation before;
    gtk_widget_get_allocation(GTK_WIDGET(view->webview()), &before);
    view_set_bounds(*view, ViewRect { PhysicalPosition { 101, 51 }, PhysicalSize { 801, 601 } });
    GtkAllocation after;
    // No loop iteration comes between, so this would already show a change if the bounds had been
    // applied.
    gtk_widget_get_allocation(GTK_WIDGET(view->webview()), &after);
    EXPECT_EQ(std::tie(after.x, after.y, after.width, after.height), std::tie(before.x, before.y, before.width, before.height));
    auto bounds = view_bounds(*view);
    // A view that is not placed reports the origin as its position, and its allocated size as its
    // size.
    EXPECT_EQ(std::get<LogicalPosition>(bounds.position).x, 0.0);
    EXPECT_EQ(std::get<LogicalSize>(bounds.size).width, before.width);

    GtkWidget* fixed = gtk_fixed_new();
    Window other;
    gtk_container_add(GTK_CONTAINER(other.window), fixed);
    ViewAttributes in_fixed;
    in_fixed.context = m_context;
    auto placed = MUST(build_webview(fixed, std::move(in_fixed), PlatformAttributes {}));
    gtk_widget_show_all(other.window);
    // Lets GTK show and lay out the window first, so the bounds are set on a view that already has
    // an allocation.
    run_pending();
    view_set_bounds(*placed, ViewRect { PhysicalPosition { 101, 51 }, PhysicalSize { 801, 601 } });
    gtk_widget_get_allocation(GTK_WIDGET(placed->webview()), &after);
    int const s = gtk_widget_get_scale_factor(GTK_WIDGET(placed->webview()));
    // The odd values make rounding matter: at scale factor 2, 101 becomes 50.5. The expected
    // numbers therefore divide as doubles and go through saturating_round, not integer division.
    EXPECT_EQ(std::tie(after.x, after.y, after.width, after.height), std::make_tuple(saturating_round(101.0 / s), saturating_round(51.0 / s), saturating_round(801.0 / s), saturating_round(601.0 / s)));
    // Reading the bounds back gives logical units, which match the allocation and not the physical
    // size passed in.
    auto const size = std::get<LogicalSize>(view_bounds(*placed).size);
    EXPECT_EQ(std::make_pair(size.width, size.height), std::make_pair(double(after.width), double(after.height)));

    // The box's view moves into the GtkFixed at (0, 0) and still counts as
    // not placed there.
    reparent_webview(*view, fixed);
    EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(view->webview())), fixed);
    int x = -1, y = -1;
    gtk_container_child_get(GTK_CONTAINER(fixed), GTK_WIDGET(view->webview()), "x", &x, "y", &y, nullptr);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(0, 0));
    EXPECT_FALSE(view->in_fixed_parent());
    // Subclass-free types only: a GtkBox fills, a grid is added to.
    reparent_webview(*view, m_box);
    gboolean expand = FALSE;
    gtk_container_child_get(GTK_CONTAINER(m_box), GTK_WIDGET(view->webview()), "expand", &expand, nullptr);
    EXPECT_TRUE(expand);
    // Without a parent nothing moves.
    gtk_container_remove(GTK_CONTAINER(m_box), GTK_WIDGET(view->webview()));
    reparent_webview(*view, fixed);
    EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(view->webview())), nullptr);
    // Puts the view back into the fixture's window for the steps that follow.
    gtk_container_add(GTK_CONTAINER(m_box), GTK_WIDGET(view->webview()));

    view_set_background(*view, { 255, 0, 0, 128 });
    GdkRGBA color;
    webkit_web_view_get_background_color(view->webview(), &color);
    EXPECT_EQ(std::make_tuple(color.red, color.green, color.blue), std::make_tuple(1.0, 0.0, 0.0));
    // The 8-bit channels are scaled by 255, so an alpha of 128 becomes about 0.502. The tolerance
    // allows for inexact storage.
    EXPECT_NEAR(color.alpha, 128 / 255.0, 1e-6);
    view_set_zoom(*view, 1.75);
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view->webview()), 1.75);
    view_set_visible(*view, false);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(view->webview())));
    view_set_visible(*view, true);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(view->webview())));
    auto widget = view_widget(*view);
    EXPECT_EQ(widget.get(), view->webview());

    ASSERT_TRUE(load(*view, "tovixhost://host/a"));
    // The call gives no result back, so the script leaves its mark in the title.
    view_evaluate(*view, "document.title = 'evaluated'");
    EXPECT_TRUE(run_until([&] { return g_strcmp0(webkit_web_view_get_title(view->webview()), "evaluated") == 0; }));
    view_reload(*view);
    // The script had changed the title, so seeing "A" again proves that the document was loaded
    // anew.
    EXPECT_TRUE(run_until([&] { return g_strcmp0(webkit_web_view_get_title(view->webview()), "A") == 0; }));

    // Clearing does not wait; the cookie is gone once WebKit has done it.
    ASSERT_TRUE(view_set_cookie(*view, CookieRecord { .name = "c", .value = "1", .domain = "example.test", .path = "/" }));
    ASSERT_EQ(view_all_cookies(*view).value().size(), 1u);
    view_clear_site_data(*view);
    EXPECT_TRUE(run_until([&] { return view_all_cookies(*view).value().empty(); }));

    EXPECT_FALSE(view_inspector_open(*view));
    view_show_inspector(*view);
    EXPECT_TRUE(view_inspector_open(*view));
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view->webview());
    // The open flag is set as soon as the inspector is asked for, but its own view appears later.
    // Closing is tried only once that view exists.
    ASSERT_TRUE(run_until([&] { return webkit_web_inspector_get_web_view(inspector) != nullptr; }));
    // The flag follows the inspector's own report of its closing.
    view_close_inspector(*view);
    EXPECT_TRUE(run_until([&] { return !view_inspector_open(*view); }));
}

// Writes three cookies that differ in same-site value and expiry, then checks them through the
// view and in the file on disk, so both the conversion and the storage are covered.
TEST_F(HostView, CookiesAreWrittenToThePersistentFileAndReadBack)
{
    using namespace std::chrono;
    TempFolder data;
    auto persistent = WebContext::create(data.path);
    ViewAttributes attributes;
    attributes.context = persistent;
    auto view = MUST(build_webview(m_box, std::move(attributes), PlatformAttributes {}));

    EXPECT_EQ(view_cookies_for_url(*view, "https://example.test/").value(), std::vector<CookieRecord> {});
    // Must lie in the future, or the cookies would expire at once. It has whole seconds, so it
    // compares equal after being read back.
    auto const y2030 = sys_seconds(sys_days(year(2030) / 1 / 1));
    CookieRecord const dated { .name = "dated", .value = "1", .domain = ".example.test", .path = "/", .secure = true, .http_only = true,
        .same_site = CookieSameSite::Strict, .expires = CookieDateTime { y2030 } };
    CookieRecord const lax { .name = "lax", .value = "2", .domain = "example.test", .path = "/", .secure = true, .same_site = CookieSameSite::Lax,
        .expires = CookieDateTime { y2030 } };
    // Has no expiry and so lasts only for the session. It is secure because browsers want that of
    // cookies with same-site None.
    CookieRecord const none { .name = "none", .value = "3", .domain = "example.test", .path = "/", .secure = true, .same_site = CookieSameSite::None };
    for (auto const& cookie : { dated, lax, none })
        ASSERT_TRUE(view_set_cookie(*view, cookie)) << cookie.name;

    auto read = view_cookies_for_url(*view, "https://example.test/").value();
    ASSERT_EQ(read.size(), 3u);
    std::map<std::string, CookieRecord> by_name;
    for (auto const& cookie : read)
        by_name[cookie.name] = cookie;
    // The leading dot of ".example.test" is gone when the cookie is read back.
    EXPECT_EQ(by_name["dated"].domain, "example.test");
    EXPECT_EQ(by_name["dated"].same_site, CookieSameSite::Strict);
    EXPECT_EQ(by_name["dated"].http_only, true);
    EXPECT_EQ(by_name["dated"].expires, CookieExpiry(CookieDateTime { y2030 }));
    // The lifetime comes back as a date only, not as a maximum age as well.
    EXPECT_EQ(by_name["dated"].max_age, std::nullopt);
    EXPECT_EQ(by_name["lax"].same_site, CookieSameSite::Lax);
    EXPECT_EQ(by_name["none"].same_site, CookieSameSite::None);
    EXPECT_EQ(by_name["none"].expires, CookieExpiry(CookieSession {}));
    EXPECT_EQ(view_all_cookies(*view).value().size(), 3u);
    EXPECT_TRUE(view_cookies_for_url(*view, "https://other.test/").value().empty());

    // The dated cookies are in the context's file.
    std::string file;
    // WebKit may write the file after the cookie calls have returned, so the test polls. The
    // session cookie is not looked for, and the last content read is printed on failure.
    EXPECT_TRUE(run_until([&] {
        file = read_file(data.path / "cookies");
        return file.find("dated") != std::string::npos && file.find("lax") != std::string::npos;
    })) << file;

    ASSERT_TRUE(view_delete_cookie(*view, lax));
    auto left = view_all_cookies(*view).value();
    // The dated and the session cookie remain, so deleting took only the one that was named.
    EXPECT_EQ(left.size(), 2u);
}

namespace {

// Logs each event as type, button, held-button mask and click count. Setting window.cancel to an
// event type makes the page prevent that event's default. The div fills the view, so the pointer
// is over the page wherever it lands.
char const* const s_button_page = R"(<!doctype html><body style="margin:0"><div style="height:100vh"></div><script>
window.seen = [];
for (const type of ['mousedown', 'mouseup', 'click'])
  document.addEventListener(type, e => {
    seen.push(type + ' ' + e.button + ' ' + e.buttons + ' ' + e.detail);
    if (window.cancel === type) e.preventDefault();
  });
</script>)";

}

// Sends real clicks and compares the page's log and its hash. X buttons 8 and 9 arrive as DOM
// buttons 3 and 4, with the masks 8 and 16.
TEST_F(HostView, SideButtonsBecomePageEventsAndStepThroughHistory)
{
    pages["/buttons"] = s_button_page;
    auto view = build();
    ASSERT_TRUE(load(*view, "tovixhost://host/buttons"));
    // evaluate returns results as JSON, so strings come back with their quotes.
    auto hash = [&] { return evaluate(*view, "location.hash"); };
    // Changing only the fragment adds a history entry but keeps the document, so the log and
    // window.cancel survive every step back.
    auto go_to = [&](char const* fragment) {
        evaluate(*view, std::string("location.hash = '") + fragment + "'; true");
        EXPECT_EQ(hash(), std::string("\"") + fragment + "\"");
    };
    // Empties the log while reading it, so later length checks count from zero.
    auto seen = [&] { return evaluate(*view, "seen.splice(0).join(';')"); };
    for (auto fragment : { "#1", "#2", "#3" })
        go_to(fragment);
    run_pending();
    std::string const over_view = pointer_over(*view);

    xdotool(over_view + "click 8");
    EXPECT_TRUE(run_until([&] { return hash() == "\"#2\""; }));
    // Button 3 is pressed with mask 8 and released with mask 0. The page listens for clicks too,
    // but a side button gives none.
    EXPECT_EQ(seen(), "\"mousedown 3 8 1;mouseup 3 0 1\"");

    // A cancelled mouseup takes no step; a cancelled mousedown does not stop
    // it.
    go_to("#3");
    evaluate(*view, "window.cancel = 'mouseup'; true");
    xdotool(over_view + "click 8");
    EXPECT_TRUE(run_until([&] { return evaluate(*view, "seen.length") == "2"; }));
    evaluate(*view, "window.cancel = 'mousedown'; true");
    xdotool(over_view + "click 8");
    // The log was not emptied between the two clicks, so two events each make four.
    EXPECT_TRUE(run_until([&] { return evaluate(*view, "seen.length") == "4"; }));
    run_until([&] { return hash() != "\"#3\""; });
    // Starting from "#3", one step in all gives "#2". Had the cancelled mouseup stepped as well,
    // the page would now be at "#1".
    EXPECT_EQ(hash(), "\"#2\"");
    seen();

    // Forward held while back is pressed.
    evaluate(*view, "window.cancel = 'mouseup'; true");
    xdotool(over_view + "mousedown 9 mousedown 8 mouseup 8 mouseup 9");
    EXPECT_TRUE(run_until([&] { return evaluate(*view, "seen.length") == "4"; }));
    // The mask adds up what is held: 16 for forward, 16 + 8 = 24 with back, then 16 and 0 as they
    // are let go. Cancelling the mouseups keeps the history where it was.
    EXPECT_EQ(seen(), "\"mousedown 4 16 1;mousedown 3 24 1;mouseup 3 16 1;mouseup 4 0 1\"");

    // A double click: GTK adds a double press after the second press. Both
    // mouseups ask for a step back, but WebKit 2.50 takes only the first of
    // two side-button steps in a row (two evaluated history.back() calls do
    // step twice), so only the first step is checked.
    evaluate(*view, "window.cancel = ''; true");
    go_to("#3");
    go_to("#4");
    xdotool(over_view + "click --repeat 2 --delay 200 8");
    EXPECT_TRUE(run_until([&] { return evaluate(*view, "seen.length") == "5"; }));
    // The second press is reported twice, with click counts 1 and 2, which makes five events
    // instead of four.
    EXPECT_EQ(seen(), "\"mousedown 3 8 1;mouseup 3 0 1;mousedown 3 8 1;mousedown 3 8 2;mouseup 3 0 1\"");
    EXPECT_TRUE(run_until([&] { return hash() != "\"#4\""; }));

    // Other buttons reach WebKit as they are.
    xdotool(over_view + "click 1");
    EXPECT_TRUE(run_until([&] { return evaluate(*view, "seen.some(s => s.startsWith('click 0'))") == "true"; }));
}
