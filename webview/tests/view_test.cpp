// Tests through real WebKitGTK views; the process runs on its own X server.
#include "webview/drag_drop.h"
#include "webview/scheme_responder.h"
#include "webview/tests/view_test_support.h"
#include "webview/webview_builder.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <thread>

using namespace tovix::webview;
using namespace tovix::webview::testing;

// Builds views into a GtkFixed, a box and a grid, and reads back how each container holds its
// view.
TEST(ViewPlacement, FixedScaledAndRoundedBoxFilledOthersAdded)
{
    ASSERT_TRUE(gtk_ready()) << "no display";
    Window window;
    GtkWidget* fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window.window), fixed);
    WebViewBuilder in_fixed;
    // Halves round away from zero: 10.5 becomes 11, -0.5 becomes -1 and 99.5 becomes 100, while
    // 150.4 drops to 150.
    in_fixed.attributes().bounds = ViewRect { LogicalPosition { 10.5, -0.5 }, LogicalSize { 150.4, 99.5 } };
    auto placed = MUST(std::move(in_fixed).build(fixed));
    EXPECT_TRUE(placed->in_fixed_parent());
    int x = 0, y = 0, width = 0, height = 0;
    gtk_container_child_get(GTK_CONTAINER(fixed), GTK_WIDGET(placed->webview()), "x", &x, "y", &y, nullptr);
    // The window is not shown, so there is no real layout to look at; the requested size and the
    // child properties are read instead.
    gtk_widget_get_size_request(GTK_WIDGET(placed->webview()), &width, &height);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(11, -1));
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(150, 100));
    // Without an id the view is known by its address.
    EXPECT_EQ(placed->id(), std::to_string(reinterpret_cast<std::intptr_t>(placed->webview())));
    // The same id is attached to the widget itself, where code that has only the WebKit view can
    // find it.
    EXPECT_STREQ(static_cast<char const*>(g_object_get_data(G_OBJECT(placed->webview()), "webview_id")), placed->id().c_str());

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    auto packed = MUST(build_webview(box, ViewAttributes {}, PlatformAttributes {}));
    gboolean expand = FALSE, fill = FALSE;
    gtk_container_child_get(GTK_CONTAINER(box), GTK_WIDGET(packed->webview()), "expand", &expand, "fill", &fill, nullptr);
    EXPECT_TRUE(expand && fill);
    EXPECT_FALSE(packed->in_fixed_parent());

    // The grid has no parent to own it, so the test takes the floating reference and can still
    // look inside after the view is gone.
    GtkWidget* grid = g_object_ref_sink(gtk_grid_new());
    {
        // The inner scope ends the handle's life before the grid is checked.
        ViewAttributes attributes;
        attributes.id = "grid-view";
        auto added = MUST(build_webview(grid, std::move(attributes), PlatformAttributes {}));
        EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(added->webview())), grid);
        EXPECT_FALSE(added->in_fixed_parent());
        EXPECT_EQ(added->id(), "grid-view");
    }
    // Dropping the handle takes the view out of its container.
    EXPECT_TRUE(children_of(grid).empty());
    g_object_unref(grid);
}

// Covers the three moments at which a duplicate scheme can be found: on the context, when added to
// a builder, and during the build. The error texts are compared word for word, so a new wording
// needs a change here.
TEST(SchemeRegistration, DuplicatesAreRefusedWithTheirTexts)
{
    ASSERT_TRUE(gtk_ready()) << "no display";
    auto context = WebContext::create_ephemeral();
    EXPECT_FALSE(context->is_scheme_registered("qvmedia"));
    // No view here loads one of these schemes, so the handler only has to exist.
    auto nothing = [](std::string const&, SchemeRequest, SchemeResponder) { };
    ASSERT_TRUE(context->register_custom_scheme("qvmedia", nothing));
    auto again = context->register_custom_scheme("qvmedia", nothing);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), WebviewError::Kind::ContextDuplicateCustomProtocol);
    EXPECT_EQ(again.error().message(), "Duplicate custom protocol 'qvmedia' registered on the same web context on Linux");
    EXPECT_TRUE(context->is_scheme_registered("qvmedia"));
    EXPECT_FALSE(context->is_scheme_registered("other"));
    // Names reserved this way and schemes registered with a handler share one set, so a name taken
    // by one is refused by the other.
    EXPECT_FALSE(context->register_scheme_name("qvmedia"));

    // The builder refuses a name its context already serves, and keeps the
    // first refusal even when later ones follow.
    Window window;
    WebViewBuilder builder(context);
    builder.add_custom_protocol("qvmedia", nothing);
    builder.add_custom_protocol("a", nothing);
    builder.add_custom_protocol("a", nothing);
    // Adding a protocol reports nothing itself; the stored refusal comes out here. Of the two,
    // "qvmedia" was refused before the second "a", so it is the one reported.
    auto built = std::move(builder).build(window.window);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), WebviewError::Kind::DuplicateCustomProtocol);
    EXPECT_EQ(built.error().message(), "Duplicate custom protocol 'qvmedia' registered on the WebViewBuilder");
    EXPECT_TRUE(children_of(window.window).empty());

    // A scheme the context took after the builder checked fails at
    // registration; the half-built view leaves its container.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window.window), box);
    WebViewBuilder late(context);
    late.add_custom_protocol("late", nothing);
    // Takes the name between the builder's check and the build. The builder had accepted it, so
    // the error below is worded by the context, not the builder.
    ASSERT_TRUE(context->register_custom_scheme("late", nothing));
    auto late_built = std::move(late).build(box);
    ASSERT_FALSE(late_built);
    EXPECT_EQ(late_built.error().message(), "Duplicate custom protocol 'late' registered on the same web context on Linux");
    EXPECT_TRUE(children_of(box).empty());
}

namespace {

// Keeps a copy of each request, so the test can examine it after the handler has returned.
struct SeenRequest {
    std::string view_id;
    SchemeRequest request;
};

// Posts with mixed-case header names and a 2500-byte body, then puts what came back into the
// title. A failed fetch sets a title too, so the waiting test ends either way and shows the
// reason.
char const* const s_scheme_page = R"(<!doctype html><script>
fetch('tovixtest://host/data?q=1', { method: 'POST', headers: { 'X-A': '1', 'x-b': '2' }, body: 'x'.repeat(2500) })
  .then(async r => { document.title = JSON.stringify({ status: r.status, type: r.headers.get('content-type'), multi: r.headers.get('x-multi'), body: await r.text() }) })
  .catch(e => { document.title = 'failed: ' + e })
</script>)";

}

// The page is answered on the main thread and its fetch from a worker. The request is checked in
// the handler's record, and the answer as the page itself saw it.
TEST(SchemeRequests, ReachTheHandlerWholeAndAnswersFromAWorkerArrive)
{
    ASSERT_TRUE(gtk_ready()) << "no display";
    auto context = WebContext::create_ephemeral();
    std::vector<SeenRequest> seen;
    std::vector<std::thread> workers;
    // WebKit calls this on the main thread, so the two vectors need no lock; a worker touches only
    // the responder it was given.
    auto handler = [&](std::string const& view_id, SchemeRequest request, SchemeResponder responder) {
        seen.push_back({ view_id, request });
        if (request.path == "/page") {
            SchemeResponse page;
            page.headers.add("content-type", "text/html");
            // Points at the constant without copying it, which works because the string lives as
            // long as the program. strlen leaves out the terminating null.
            page.static_body = std::span(reinterpret_cast<std::uint8_t const*>(s_scheme_page), strlen(s_scheme_page));
            std::move(responder).respond(std::move(page));
            return;
        }
        // The responder is moved into the thread, since respond uses it up. For the same reason
        // the lambda has to be mutable.
        workers.emplace_back([responder = std::move(responder)]() mutable {
            SchemeResponse data;
            // An uncommon success code, so a status replaced by a plain 200 would be noticed.
            data.status = 206;
            data.headers.add("content-type", "text/plain");
            data.headers.add("x-multi", "a");
            data.headers.add("access-control-allow-origin", "*");
            // Differs from the earlier name only in case. Both values must survive, and the page
            // sees them joined as "a, b".
            data.headers.add("X-Multi", "b");
            std::string const text = "partial";
            data.owned_body.assign(text.begin(), text.end());
            std::move(responder).respond(std::move(data));
        });
    };
    ASSERT_TRUE(context->register_custom_scheme("tovixtest", handler, SchemeAccess::SecureAndCorsEnabled));

    Window window;
    WebViewBuilder builder(context);
    builder.attributes().id = "main";
    builder.attributes().url = "tovixtest://host/page";
    auto view = MUST(std::move(builder).build(window.window));
    std::string title;
    ASSERT_TRUE(run_until([&] {
        char const* t = webkit_web_view_get_title(view->webview());
        title = t ? t : "";
        return !title.empty();
    }));
    // The title shows that the answer has arrived, so the worker is nearly done. Joining it here
    // leaves no running thread behind.
    for (auto& worker : workers)
        worker.join();

    EXPECT_EQ(title, R"({"status":206,"type":"text/plain","multi":"a, b","body":"partial"})");
    // One request for the page and one for its fetch, in that order.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].view_id, "main");
    EXPECT_EQ(seen[0].request.method, "GET");
    auto const& data = seen[1].request;
    EXPECT_EQ(seen[1].view_id, "main");
    EXPECT_EQ(data.method, "POST");
    EXPECT_EQ(data.scheme, "tovixtest");
    EXPECT_EQ(data.authority, "host");
    EXPECT_EQ(data.path, "/data");
    EXPECT_EQ(data.query, "q=1");
    // The page sent this header as "X-A"; the handler finds it under the lower-case name.
    EXPECT_EQ(data.headers.at("x-a"), "1");
    EXPECT_EQ(data.headers.at("x-b"), "2");
    EXPECT_EQ(data.body, std::vector<std::uint8_t>(2500, 'x'));

    // A view that carries no id reaches the handler with the empty one.
    auto* bare = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_context(context->context())));
    webkit_web_view_load_uri(bare, "tovixtest://host/page");
    // The third request is the bare view's page. Its fetch follows as the fourth and starts
    // another worker.
    ASSERT_TRUE(run_until([&] { return seen.size() >= 3; }));
    EXPECT_EQ(seen[2].view_id, "");
    // Its page's fetch is answered before the test ends.
    EXPECT_TRUE(run_until([&] {
        char const* t = webkit_web_view_get_title(bare);
        return t && *t;
    }));
    // The vector still holds the thread joined earlier, and joining it twice would throw, so only
    // the new one is joined.
    for (auto& worker : workers) {
        if (worker.joinable())
            worker.join();
    }
    gtk_widget_destroy(GTK_WIDGET(bare));
    // Destroying the widget does not give back the reference taken when it was made, so that is
    // released last.
    g_object_unref(bare);
}

namespace {

// The dropped request first, then one answered from a thread while the main
// thread is away from its loop; the title tells how the dropped one ended.
char const* const s_drop_page = R"(<!doctype html><script>
let dropped = 'pending'
fetch('tovixtest://host/dropped').then(() => { dropped = 'answered' }, () => { dropped = 'failed' })
fetch('tovixtest://host/later').then(r => r.text()).then(async text => {
  await new Promise(r => setTimeout(r, 0))
  document.title = text + ' ' + dropped
})
</script>)";

}

// Lets one request go unanswered and holds another until a worker answers it, then reads from the
// page's title how both ended.
TEST(SchemeRequests, ADroppedResponderLeavesTheRequestOpenAndAWorkersAnswerWaitsForTheMainThread)
{
    ASSERT_TRUE(gtk_ready()) << "no display";
    auto context = WebContext::create_ephemeral();
    // Carries the responder out of the handler, so the test can choose when and on which thread to
    // answer. It is optional because there is none until the request comes.
    std::optional<SchemeResponder> later;
    bool answered_at_once = false;
    auto handler = [&](std::string const&, SchemeRequest request, SchemeResponder responder) {
        if (request.path == "/page") {
            SchemeResponse page;
            page.headers.add("content-type", "text/html");
            page.static_body = std::span(reinterpret_cast<std::uint8_t const*>(s_drop_page), strlen(s_drop_page));
            std::move(responder).respond(std::move(page));
            // Called on the main thread, the answer is in WebKit already.
            answered_at_once = true;
            return;
        }
        if (request.path == "/later")
            later.emplace(std::move(responder));
        // "/dropped": the responder goes out of scope unanswered.
    };
    ASSERT_TRUE(context->register_custom_scheme("tovixtest", handler, SchemeAccess::SecureAndCorsEnabled));
    Window window;
    WebViewBuilder builder(context);
    builder.attributes().url = "tovixtest://host/page";
    auto view = MUST(std::move(builder).build(window.window));
    // Returns only once the page has asked for "/later", so the responder is there to be moved
    // into the worker.
    ASSERT_TRUE(run_until([&] { return later.has_value(); }));
    EXPECT_TRUE(answered_at_once);

    // Nobody iterates the main context now, so the worker could take it;
    // the answer must still wait for the main thread.
    std::thread worker([responder = std::move(*later)]() mutable {
        SchemeResponse text;
        text.headers.add("content-type", "text/plain");
        std::string const body = "later";
        text.owned_body.assign(body.begin(), body.end());
        std::move(responder).respond(std::move(text));
    });
    // The worker has finished before the loop runs again, so its answer has to be kept until the
    // main thread picks it up.
    worker.join();
    later.reset();
    std::string title;
    ASSERT_TRUE(run_until([&] {
        char const* t = webkit_web_view_get_title(view->webview());
        title = t ? t : "";
        return !title.empty();
    }));
    // "later" is the worker's body. "pending" means the other fetch neither succeeded nor failed,
    // although the page let one more timer turn pass before looking.
    EXPECT_EQ(title, "later pending");
}

namespace {

// Shared by the drop handler, which adds events and returns answer, and by the signal callbacks,
// which set reached_webkit.
struct DropRecorder {
    std::vector<DragEvent> events;
    bool answer { true };
    bool reached_webkit { false };
};

// Stands in front of WebKit's own drag handling, which the test's synthetic
// signals must not reach, and notes that the emission got that far.
gboolean stop_boolean_cb(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data)
{
    static_cast<DropRecorder*>(data)->reached_webkit = true;
    // For the drag signals with a boolean result, TRUE ends the emission, so WebKit's own handler
    // does not run.
    return TRUE;
}
void stop_data_cb(GtkWidget* widget, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint, gpointer)
{
    // This signal has no result to stop it with, so the emission is ended by name.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
}
void stop_leave_cb(GtkWidget* widget, GdkDragContext*, guint, gpointer)
{
    g_signal_stop_emission_by_name(widget, "drag-leave");
}

void offer_uris_cb(GtkClipboard*, GtkSelectionData* selection, guint, gpointer)
{
    // The first URI holds an escaped space, so the test can tell that the handler gets the decoded
    // path "/tmp/a b.txt".
    gchar* uris[] = { const_cast<gchar*>("file:///tmp/a%20b.txt"), const_cast<gchar*>("file:///tmp/c"), nullptr };
    gtk_selection_data_set_uris(selection, uris);
}

// A real selection holding a URI list, as GTK hands one to a drop target.
GtkSelectionData* uri_list_selection()
{
    // A selection name of its own keeps the test away from the real clipboard.
    GtkClipboard* clipboard = gtk_clipboard_get(gdk_atom_intern_static_string("TOVIX_TEST_DROP"));
    GtkTargetEntry target { const_cast<gchar*>("text/uri-list"), 0, 0 };
    gtk_clipboard_set_with_data(clipboard, &target, 1, offer_uris_cb, nullptr, nullptr);
    // Waits for the contents and returns a selection that the caller must free.
    return gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern_static_string("text/uri-list"));
}


}

// Emits the drag signals by hand in the order of a real drop, once with a handler that accepts and
// once with one that declines.
TEST(DragDropOnView, UriListDropsReachTheHandlerAndItsAnswerDecides)
{
    ASSERT_TRUE(gtk_ready()) << "no display";
    Window window;
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window.window), box);

    DropRecorder recorder;
    ViewAttributes attributes;
    attributes.drag_drop_handler = [&](DragEvent const& event) {
        recorder.events.push_back(event);
        return recorder.answer;
    };
    auto view = MUST(build_webview(box, std::move(attributes), PlatformAttributes {}));
    auto* widget = GTK_WIDGET(view->webview());

    // The controller handles only WebKit's URI-list target.
    guint info = 0;
    GtkTargetList* targets = gtk_drag_dest_get_target_list(widget);
    ASSERT_TRUE(targets);
    ASSERT_TRUE(gtk_target_list_find(targets, gdk_atom_intern_static_string("text/uri-list"), &info));
    // The number GTK passes along with the data must equal the constant; it is also what the
    // emissions below send.
    EXPECT_EQ(info, s_uri_list_target_info);

    // Handlers run in the order they were connected. These come after the ones added while
    // building the view and before WebKit's class handlers, so they see only what the view's own
    // let through.
    g_signal_connect(widget, "drag-motion", G_CALLBACK(stop_boolean_cb), &recorder);
    g_signal_connect(widget, "drag-drop", G_CALLBACK(stop_boolean_cb), &recorder);
    g_signal_connect(widget, "drag-data-received", G_CALLBACK(stop_data_cb), nullptr);
    g_signal_connect(widget, "drag-leave", G_CALLBACK(stop_leave_cb), nullptr);

    GtkSelectionData* selection = uri_list_selection();
    ASSERT_TRUE(selection);
    std::vector<std::string> const paths { "/tmp/a b.txt", "/tmp/c" };
    for (bool answer : { true, false }) {
        SCOPED_TRACE(answer);
        // Assigned in place because the signal callbacks hold the recorder's address.
        recorder = DropRecorder { {}, answer, false };
        gboolean handled = FALSE;
        g_signal_emit_by_name(widget, "drag-motion", nullptr, 5, 6, 0u, &handled);
        // The paths are known only now, so this is when the enter event can be reported. It
        // carries (5, 6) from the motion before, not the zeros sent here.
        g_signal_emit_by_name(widget, "drag-data-received", nullptr, 0, 0, selection, info, 0u);
        g_signal_emit_by_name(widget, "drag-motion", nullptr, 7, 8, 0u, &handled);
        // GTK sends a leave just before a drop as well, so this one must not show up as an event
        // or make the paths be forgotten.
        g_signal_emit_by_name(widget, "drag-leave", nullptr, 0u);
        // Clears what the motion signals may have set, so the flag speaks for the drop alone.
        recorder.reached_webkit = false;
        g_signal_emit_by_name(widget, "drag-drop", nullptr, 9, 10, 0u, &handled);
        run_pending();
        // The drop carries the same paths again with its own position, although the data was
        // delivered only once.
        std::vector<DragEvent> const expected { DragEnter { paths, { 5, 6 } }, DragOver { { 7, 8 } }, DragDrop { paths, { 9, 10 } } };
        EXPECT_EQ(recorder.events, expected);
        EXPECT_TRUE(handled);
        // Only a drop the handler declined goes on to WebKit's own handling.
        EXPECT_EQ(recorder.reached_webkit, !answer);
    }
    gtk_selection_data_free(selection);
}
