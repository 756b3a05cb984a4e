#pragma once

// The page's window plugin ("window"): read-only facts of the calling window.
//   is_focused -> bool; title -> text; is_visible -> bool
// Focus changes reach the page as the event "window://focus-changed"
// {focused} through WindowFocus, which the GTK side feeds from the window's
// "is-active" property.

#include "plugins/core/event_sink.h"
#include "plugins/core/plugin.h"

#include <atomic>
#include <optional>

namespace tovix::plugins {

class WindowState {
public:
    virtual ~WindowState() = default;
    virtual bool is_focused() const = 0;
    virtual bool is_visible() const = 0;
    virtual std::string title() const = 0;
};

inline constexpr char const* window_focus_event = "window://focus-changed";

// Tells the page when the window gains or loses focus, once per change.
class WindowFocus {
public:
    explicit WindowFocus(EventSink& sink)
        : m_sink(sink)
    {
    }
    void set_focused(bool focused);

private:
    EventSink& m_sink;
    std::optional<bool> m_focused;
};

class WindowPlugin final : public SyncPlugin {
public:
    explicit WindowPlugin(WindowState const& window)
        : m_window(window)
    {
    }
    std::string_view name() const override { return "window"; }

protected:
    CommandResult handle(Call const& call) override;

private:
    WindowState const& m_window;
};

}
