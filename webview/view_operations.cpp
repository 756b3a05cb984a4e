/*
 * Passes the window runtime's requests for a built view on to GTK or WebKitGTK through the
 * handle's webview pointer. No state is kept here; the inspector flag belongs to the handle, and
 * the inspector's signal callbacks write it too. Bounds and reparenting reuse the builder's
 * fixed_placement and put_view_into, so a view changed later follows the same rounding and
 * container rules as at construction.
 */
#include "webview/view_operations.h"

#include <cstdio>
#include <cstdlib>
#include <gtk/gtk.h>

namespace tovix::webview {

namespace {

GtkWidget* widget_of(ViewHandle const& view)
{
    return GTK_WIDGET(view.webview());
}

void clear_done_cb(GObject* source, GAsyncResult* result, gpointer)
{
    GError* error = nullptr;
    // On failure the finish call fills in an error that this callback owns, so it is freed here.
    if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error) && error)
        g_error_free(error);
}

}

GdkRGBA background_rgba(std::array<std::uint8_t, 4> rgba)
{
    // The divisor is a double on purpose: 51 gives 0.2 and 255 gives 1.0, where integer division
    // would turn 51 into 0.
    return { rgba[0] / 255.0, rgba[1] / 255.0, rgba[2] / 255.0, rgba[3] / 255.0 };
}

void view_set_bounds(ViewHandle const& view, ViewRect const& bounds)
{
    int const scale = gtk_widget_get_scale_factor(widget_of(view));
    // fixed_placement would quietly treat a factor below 1 as 1; here it ends the process, even
    // for a view outside a GtkFixed, because this check comes first.
    if (scale < 1) {
        std::fprintf(stderr, "view scale factor %d is not positive\n", scale);
        std::abort();
    }
    auto const placement = fixed_placement(bounds, scale);
    if (!view.in_fixed_parent())
        return;
    // At scale 2 a physical width of 801 is 400.5 logical and rounds to 401. The size request made
    // at construction is left as it was.
    GtkAllocation allocation { placement.x, placement.y, placement.width, placement.height };
    gtk_widget_size_allocate(widget_of(view), &allocation);
}

ViewRect view_bounds(ViewHandle const& view)
{
    GtkAllocation allocation;
    int baseline = 0;
    gtk_widget_get_allocated_size(widget_of(view), &allocation, &baseline);
    return { LogicalPosition { 0.0, 0.0 }, LogicalSize { static_cast<double>(allocation.width), static_cast<double>(allocation.height) } };
}

void view_set_visible(ViewHandle const& view, bool visible)
{
    if (visible)
        gtk_widget_show_all(widget_of(view));
    else
        gtk_widget_hide(widget_of(view));
}

void view_focus(ViewHandle const& view)
{
    gtk_widget_grab_focus(widget_of(view));
}

void view_load_url(ViewHandle const& view, std::string const& url)
{
    webkit_web_view_load_uri(view.webview(), url.c_str());
}

void view_reload(ViewHandle const& view)
{
    webkit_web_view_reload(view.webview());
}

void view_set_zoom(ViewHandle const& view, double level)
{
    webkit_web_view_set_zoom_level(view.webview(), level);
}

void view_set_background(ViewHandle const& view, std::array<std::uint8_t, 4> rgba)
{
    GdkRGBA const color = background_rgba(rgba);
    webkit_web_view_set_background_color(view.webview(), &color);
}

void view_print(ViewHandle const& view)
{
    // The dialog call returns only once the user has answered, so the operation outlives the
    // dialog and is released at the end of the function.
    auto operation = GObjectPtr<WebKitPrintOperation>::adopt(webkit_print_operation_new(view.webview()));
    webkit_print_operation_run_dialog(operation.get(), nullptr);
}

void view_show_inspector(ViewHandle const& view)
{
    if (WebKitWebInspector* inspector = webkit_web_view_get_inspector(view.webview())) {
        webkit_web_inspector_show(inspector);
        // Stored here as well as by the bring-to-front callback, so view_inspector_open is true as
        // soon as this returns.
        view.inspector_open()->store(true);
    }
}

void view_close_inspector(ViewHandle const& view)
{
    if (WebKitWebInspector* inspector = webkit_web_view_get_inspector(view.webview()))
        webkit_web_inspector_close(inspector);
}

bool view_inspector_open(ViewHandle const& view)
{
    return view.inspector_open()->load();
}

void view_clear_site_data(ViewHandle const& view)
{
    WebKitWebContext* context = webkit_web_view_get_context(view.webview());
    WebKitWebsiteDataManager* manager = context ? webkit_web_context_get_website_data_manager(context) : nullptr;
    if (manager)
        webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, clear_done_cb, nullptr);
}

std::string view_current_url(ViewHandle const& view)
{
    char const* uri = webkit_web_view_get_uri(view.webview());
    // WebKit returns null while the view has no URI, and a std::string must not be built from
    // null.
    return uri ? uri : "";
}

GObjectPtr<WebKitWebView> view_widget(ViewHandle const& view)
{
    return GObjectPtr<WebKitWebView>::ref(view.webview());
}

void view_evaluate(ViewHandle& view, std::string const& script)
{
    view.evaluate_script(script);
}

void reparent_webview(ViewHandle const& view, GtkWidget* container)
{
    GtkWidget* widget = widget_of(view);
    GtkWidget* parent = gtk_widget_get_parent(widget);
    if (!parent || !g_type_is_a(G_OBJECT_TYPE(parent), GTK_TYPE_CONTAINER))
        return;
    // The handle's own reference keeps the view alive between the two.
    gtk_container_remove(GTK_CONTAINER(parent), widget);
    put_view_into(container, widget, 0, 0);
}

std::string webkit_version()
{
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "."
        + std::to_string(webkit_get_micro_version());
}

}
