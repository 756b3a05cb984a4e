/*
 * Reports file drags over a web view as enter, over, drop and leave events. GTK's signals feed one
 * shared controller, whose state becomes Entered when the URI list arrives and LeavePending on a
 * leave. GTK emits drag-leave before drag-drop, so the leave is put off to an idle callback: a
 * drop that follows at once takes the paths and resets the state, and otherwise the idle callback
 * reports the leave.
 */
#include "webview/drag_drop.h"

#include "runtime/percent_decoding.h"

#include <gtk/gtk.h>
#include <utility>

namespace tovix::webview {

namespace {

using ControllerShare = std::shared_ptr<DragDropController>;

ControllerShare& controller_of(gpointer data)
{
    return *static_cast<ControllerShare*>(data);
}

// The controller lives until the signal closures and any pending idle source have released their
// shares.
void release_share_cb(gpointer data, GClosure*)
{
    delete static_cast<ControllerShare*>(data);
}

void drag_data_received_cb(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint info, guint, gpointer data)
{
    if (info != s_uri_list_target_info)
        return;
    std::vector<std::string> paths;
    if (gchar** uris = selection ? gtk_selection_data_get_uris(selection) : nullptr) {
        for (gchar** uri = uris; *uri; ++uri)
            paths.push_back(path_from_drop_uri(*uri));
        g_strfreev(uris);
    }
    controller_of(data)->data_received(info, std::move(paths));
}

gboolean drag_motion_cb(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data)
{
    controller_of(data)->motion({ x, y });
    // WebKit's own motion handling still runs.
    return FALSE;
}

void drag_leave_cb(GtkWidget*, GdkDragContext*, guint, gpointer data)
{
    controller_of(data)->leave();
}

gboolean drag_drop_cb(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data)
{
    bool const taken = controller_of(data)->drop({ x, y }, [&] {
        if (context)
            gdk_drop_finish(context, TRUE, time);
    });
    return taken ? TRUE : FALSE;
}

gboolean finish_leave_cb(gpointer data)
{
    auto* share = static_cast<ControllerShare*>(data);
    (*share)->finish_leave_from_idle();
    // GLib calls release_idle_share_cb once the source is removed, so deleting the share here too
    // would free it twice.
    return G_SOURCE_REMOVE;
}

void release_idle_share_cb(gpointer data)
{
    delete static_cast<ControllerShare*>(data);
}

}

std::string path_from_drop_uri(std::string_view uri)
{
    if (uri.starts_with("file://"))
        uri.remove_prefix(7);
    auto bytes = percent_decode(uri);
    // The decoded bytes need not be UTF-8; invalid ones are replaced with U+FFFD, so the handler
    // gets valid text.
    gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string path(valid);
    g_free(valid);
    return path;
}

std::shared_ptr<DragDropController> DragDropController::create(DragDropHandler handler)
{
    // leave() calls shared_from_this, which needs a shared_ptr owner, so controllers have to be
    // built through here.
    return std::shared_ptr<DragDropController>(new DragDropController(std::move(handler)));
}

DragDropController::DragDropController(DragDropHandler handler)
    : m_handler(std::move(handler))
{
}

void DragDropController::data_received(unsigned info, std::vector<std::string> paths)
{
    if (info != s_uri_list_target_info)
        return;
    m_state = DragState::Entered;
    // The position is the last one seen before the data arrived; GTK's x and
    // y of this signal are not where the pointer entered.
    m_handler(DragEnter { paths, m_position });
    m_paths = std::move(paths);
}

void DragDropController::motion(DragPosition position)
{
    // Until the data arrives the position is saved for DragEnter; after that it is reported
    // straight away.
    if (m_state == DragState::Entered)
        m_handler(DragOver { position });
    else
        m_position = position;
}

void DragDropController::leave()
{
    if (m_state == DragState::Idle)
        return;
    // m_paths is left alone because a drop that follows still needs it.
    m_state = DragState::LeavePending;
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, finish_leave_cb, new ControllerShare(shared_from_this()), release_idle_share_cb);
}

void DragDropController::finish_leave_from_idle()
{
    // A drop has set Idle and newly arrived data Entered, and either cancels this leave. If two
    // callbacks were queued, the second finds Idle and reports nothing.
    if (m_state != DragState::LeavePending)
        return;
    m_state = DragState::Idle;
    m_handler(DragLeave {});
}

bool DragDropController::drop(DragPosition position, std::function<void()> const& finish)
{
    if (m_state != DragState::LeavePending)
        return false;
    if (!m_paths)
        return false;
    // Taking the paths out means they are delivered once. The state returns to Idle before the
    // handler runs, so the queued leave callback does nothing even if the handler runs the main
    // loop.
    auto paths = std::exchange(m_paths, std::nullopt);
    if (finish)
        finish();
    m_state = DragState::Idle;
    return m_handler(DragDrop { std::move(*paths), position });
}

void connect_drag_drop(WebKitWebView* view, DragDropHandler handler)
{
    auto controller = DragDropController::create(std::move(handler));
    auto connect = [&](char const* signal, GCallback callback) {
        g_signal_connect_data(view, signal, callback, new ControllerShare(controller), release_share_cb, GConnectFlags(0));
    };
    connect("drag-data-received", G_CALLBACK(drag_data_received_cb));
    connect("drag-motion", G_CALLBACK(drag_motion_cb));
    connect("drag-drop", G_CALLBACK(drag_drop_cb));
    connect("drag-leave", G_CALLBACK(drag_leave_cb));
}

}
