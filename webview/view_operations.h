#pragma once

#include "webview/webview_builder.h"

#include <array>
#include <cstdint>
#include <string>

namespace tovix::webview {

// What the window runtime does with a built view. Main thread only; none of
// these fails (cookies aside, in cookies.h).

// Placement counts only in a GtkFixed (set at construction); a view in any
// other container is placed by it. Physical values are divided by the scale
// factor, then rounded as for construction.
void view_set_bounds(ViewHandle const& view, ViewRect const& bounds);
// Position (0, 0) and the current allocation, logical.
ViewRect view_bounds(ViewHandle const& view);
void view_set_visible(ViewHandle const& view, bool visible);
void view_focus(ViewHandle const& view);
void view_load_url(ViewHandle const& view, std::string const& url);
void view_reload(ViewHandle const& view);
void view_set_zoom(ViewHandle const& view, double level);
void view_set_background(ViewHandle const& view, std::array<std::uint8_t, 4> rgba);
// Runs the print dialog; its answer is not used.
void view_print(ViewHandle const& view);
void view_show_inspector(ViewHandle const& view);
// The open flag stays until the inspector reports it closed.
void view_close_inspector(ViewHandle const& view);
bool view_inspector_open(ViewHandle const& view);
// Starts clearing every kind of website data of the view's context, of any
// age; it does not wait, and a failure is dropped.
void view_clear_site_data(ViewHandle const& view);
// "" before the first load.
std::string view_current_url(ViewHandle const& view);
// A new reference for the caller.
GObjectPtr<WebKitWebView> view_widget(ViewHandle const& view);
void view_evaluate(ViewHandle& view, std::string const& script);
// Moves the view from its parent into `container`: a GtkFixed at (0, 0), a
// GtkBox filling it, any other container (subclasses of those two included)
// added. A view without a parent stays where it is. Whether the view counts
// as placed in a GtkFixed does not change.
void reparent_webview(ViewHandle const& view, GtkWidget* container);

// The running WebKitGTK's version, "major.minor.micro".
std::string webkit_version();

// The colour WebKit takes: each channel divided by 255.
GdkRGBA background_rgba(std::array<std::uint8_t, 4> rgba);

}
