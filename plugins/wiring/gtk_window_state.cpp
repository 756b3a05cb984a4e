/*
 * Reads window facts from GTK on demand and passes changes of "is-active" on to WindowFocus.
 */
#include "plugins/wiring/gtk_window_state.h"

#include <gtk/gtk.h>

namespace tovix::plugins {

namespace {

constexpr char const* s_followed_key = "tovix-window-focus";

void active_changed(GObject* object, GParamSpec*, gpointer data)
{
    // The data is a heap copy of the shared pointer, owned by the signal connection.
    auto* focus = static_cast<std::shared_ptr<WindowFocus>*>(data);
    (*focus)->set_focused(gtk_window_is_active(GTK_WINDOW(object)));
}

void release_focus(gpointer data, GClosure*)
{
    // GLib calls this when the connection goes away, which ends its share in the WindowFocus.
    delete static_cast<std::shared_ptr<WindowFocus>*>(data);
}

}

GtkWindow* GtkWindowState::window() const
{
    auto app = m_app->get();
    // Looked up on each call, so no pointer to a destroyed window is kept; without a window the
    // facts are false or empty.
    return app ? app->gtk_window(m_label) : nullptr;
}

bool GtkWindowState::is_focused() const
{
    auto* window = this->window();
    return window && gtk_window_is_active(window);
}

bool GtkWindowState::is_visible() const
{
    auto* window = this->window();
    return window && gtk_widget_get_visible(GTK_WIDGET(window));
}

std::string GtkWindowState::title() const
{
    auto* window = this->window();
    char const* title = window ? gtk_window_get_title(window) : nullptr;
    return title ? title : "";
}

void follow_focus(GtkWindow* window, std::shared_ptr<WindowFocus> focus)
{
    // The mark on the window keeps a second call from connecting twice.
    if (!window || g_object_get_data(G_OBJECT(window), s_followed_key))
        return;
    g_object_set_data(G_OBJECT(window), s_followed_key, GINT_TO_POINTER(1));
    // Reported before the pointer is moved into the connection below.
    focus->set_focused(gtk_window_is_active(window));
    g_signal_connect_data(window, "notify::is-active", G_CALLBACK(active_changed), new std::shared_ptr<WindowFocus>(std::move(focus)),
        release_focus, GConnectFlags(0));
}

}
