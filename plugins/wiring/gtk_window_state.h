#pragma once

// The window plugin's facts read from the GTK window of one label, and the
// wiring that tells the page when that window gains or loses focus
// ("notify::is-active" -> WindowFocus -> "window://focus-changed").
// Main thread only.

#include "framework/app_slot.h"
#include "plugins/window/window_plugin.h"

typedef struct _GtkWindow GtkWindow;

namespace tovix::plugins {

class GtkWindowState final : public WindowState {
public:
    GtkWindowState(std::shared_ptr<framework::AppSlot> app, std::string label)
        : m_app(std::move(app))
        , m_label(std::move(label))
    {
    }
    bool is_focused() const override;
    bool is_visible() const override;
    std::string title() const override;

private:
    GtkWindow* window() const;

    std::shared_ptr<framework::AppSlot> m_app;
    std::string m_label;
};

// Feeds `focus` from the window's "is-active" property, starting with its
// present state, until the window is destroyed. Connecting the same window
// again changes nothing.
void follow_focus(GtkWindow* window, std::shared_ptr<WindowFocus> focus);

}
