#pragma once

#include <cstdint>
#include <string>
#include <gtk/gtk.h>

namespace tovix::webview {

// Side buttons: GDK buttons 8 and 9 never reach WebKit. Each press and
// release becomes a "mousedown" or "mouseup" (DOM buttons 3 and 4) dispatched
// at the element under the pointer, and a "mouseup" the page did not cancel
// steps its history back or forward. Every other button is left to WebKit.
void install_back_forward_buttons(GtkWidget* view);

// Bits of the side buttons held, after the event at hand updated them.
inline constexpr std::uint8_t s_back_held = 1;
inline constexpr std::uint8_t s_forward_held = 2;

// The page script for one side-button event.
std::string dispatch_synthetic_mouse_event(GdkEventButton const& event, bool press, std::uint8_t held_nav_buttons);

}
