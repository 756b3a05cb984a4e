/*
 * Turns presses and releases of the two side buttons into a page script and runs it in the view
 * the event came from. Both signal handlers share one byte of held buttons: an event first updates
 * its bit, then the script is built from the event and that byte, so the page sees the state after
 * the change. Building the script touches no widget, so it also works on an event made by hand.
 */
#include "webview/synthetic_mouse_events.h"

#include "webview/owned_connection.h"
#include "webview/pending_scripts.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>
#include <webkit2/webkit2.h>

namespace tovix::webview {

namespace {

constexpr guint s_back_button = 8;
constexpr guint s_forward_button = 9;

// Each "{name}" is filled in; there is no line break after the last line.
constexpr std::string_view s_event_template = R"((() => {
        const el = document.elementFromPoint({x},{y});
        const ev = new MouseEvent('{type}', {
          view: window,
          button: {button},
          buttons: {buttons},
          x: {x},
          y: {y},
          bubbles: true,
          detail: {detail},
          cancelBubble: false,
          cancelable: true,
          clientX: {x},
          clientY: {y},
          composed: true,
          layerX: {x},
          layerY: {y},
          pageX: {x},
          pageY: {y},
          screenX: window.screenX + {x},
          screenY: window.screenY + {y},
          ctrlKey: {ctrl},
          metaKey: {meta},
          shiftKey: {shift},
          altKey: {alt},
        });
        el.dispatchEvent(ev)
        if (!ev.defaultPrevented && "{type}" === "mouseup") {
          if (ev.button === 3) {
            window.history.back();
          }
          if (ev.button === 4) {
            window.history.forward();
          }
        }
      })())";

std::int32_t truncated_coordinate(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

char const* flag(guint state, guint mask)
{
    return (state & mask) ? "true" : "false";
}

using HeldButtons = std::shared_ptr<std::uint8_t>;

// Any button but 8 counts as forward, so the caller must have filtered out the others.
std::uint8_t bit_of(guint button)
{
    return button == s_back_button ? s_back_held : s_forward_held;
}

gboolean nav_button_cb(GtkWidget* view, GdkEventButton* event, bool press, HeldButtons const& held)
{
    // FALSE lets GTK carry the event on to later handlers; the TRUE at the end stops it here.
    if (event->button != s_back_button && event->button != s_forward_button)
        return FALSE;
    // This must come before the script is built. Pressing 8 while 9 is held makes the byte 3;
    // releasing 8 then leaves 2.
    if (press)
        *held |= bit_of(event->button);
    else
        *held &= static_cast<std::uint8_t>(~bit_of(event->button));
    run_script(WEBKIT_WEB_VIEW(view), dispatch_synthetic_mouse_event(*event, press, *held));
    return TRUE;
}

gboolean nav_button_press_cb(GtkWidget* view, GdkEventButton* event, gpointer data)
{
    return nav_button_cb(view, event, true, *static_cast<HeldButtons*>(data));
}

gboolean nav_button_release_cb(GtkWidget* view, GdkEventButton* event, gpointer data)
{
    return nav_button_cb(view, event, false, *static_cast<HeldButtons*>(data));
}

}

std::string dispatch_synthetic_mouse_event(GdkEventButton const& event, bool press, std::uint8_t held_nav_buttons)
{
    // A double press counts 2 and a triple press 3; an event type without a click count is taken
    // as 1.
    guint clicks = 0;
    if (!gdk_event_get_click_count(reinterpret_cast<GdkEvent const*>(&event), &clicks))
        clicks = 1;
    // GDK numbers the middle button 2 and the right one 3, while the DOM gives right the value 2
    // and middle 4, so the masks look crossed. The held byte times 8 gives 8 for back and 16 for
    // forward: all three main buttons plus forward make 1 + 2 + 4 + 16 = 23.
    unsigned const buttons = ((event.state & GDK_BUTTON1_MASK) ? 1u : 0u) + ((event.state & GDK_BUTTON3_MASK) ? 2u : 0u)
        + ((event.state & GDK_BUTTON2_MASK) ? 4u : 0u) + 8u * (held_nav_buttons & 3u);
    std::pair<std::string_view, std::string> const values[] = {
        { "{x}", std::to_string(truncated_coordinate(event.x)) },
        { "{y}", std::to_string(truncated_coordinate(event.y)) },
        { "{type}", press ? "mousedown" : "mouseup" },
        { "{button}", event.button == s_back_button ? "3" : "4" },
        { "{buttons}", std::to_string(buttons) },
        { "{detail}", std::to_string(clicks) },
        { "{ctrl}", flag(event.state, GDK_CONTROL_MASK) },
        { "{meta}", flag(event.state, GDK_SUPER_MASK) },
        { "{shift}", flag(event.state, GDK_SHIFT_MASK) },
        { "{alt}", flag(event.state, GDK_MOD1_MASK) },
    };
    // No value holds a brace, so one placeholder's value never forms another.
    std::string script(s_event_template);
    for (auto const& [placeholder, value] : values) {
        for (auto at = script.find(placeholder); at != std::string::npos; at = script.find(placeholder, at + value.size()))
            script.replace(at, placeholder.size(), value);
    }
    return script;
}

void install_back_forward_buttons(GtkWidget* view)
{
    gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK | GDK_BUTTON1_MOTION_MASK);
    // Both signals get the same byte, so a release clears the bit its press set. The type passed
    // here must match the cast in both callbacks.
    auto held = std::make_shared<std::uint8_t>(0);
    connect_owned(view, "button-press-event", G_CALLBACK(nav_button_press_cb), held);
    connect_owned(view, "button-release-event", G_CALLBACK(nav_button_release_cb), held);
}

}
