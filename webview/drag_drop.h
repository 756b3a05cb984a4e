#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <webkit2/webkit2.h>

namespace tovix::webview {

struct DragPosition {
    std::int32_t x { 0 };
    std::int32_t y { 0 };
    bool operator==(DragPosition const&) const = default;
};

// What the drag-and-drop handler hears about files dragged over a view.
struct DragEnter {
    std::vector<std::string> paths;
    DragPosition position;
    bool operator==(DragEnter const&) const = default;
};
struct DragOver {
    DragPosition position;
    bool operator==(DragOver const&) const = default;
};
struct DragDrop {
    std::vector<std::string> paths;
    DragPosition position;
    bool operator==(DragDrop const&) const = default;
};
struct DragLeave {
    bool operator==(DragLeave const&) const = default;
};
using DragEvent = std::variant<DragEnter, DragOver, DragDrop, DragLeave>;

// Answers whether the program took the event; only a drop's answer counts:
// true keeps WebKit from handling that drop itself.
using DragDropHandler = std::function<bool(DragEvent const&)>;

enum class DragState : std::uint8_t {
    Entered = 0,
    LeavePending = 1,
    Idle = 2,
};

// WebKitGTK's drop-target number for "text/uri-list"; other targets are
// left to WebKit.
inline constexpr unsigned s_uri_list_target_info = 2;

// The file-system path of one dropped URI: a leading "file://" removed, the
// rest percent-decoded, invalid UTF-8 replaced by U+FFFD.
std::string path_from_drop_uri(std::string_view uri);

// Turns GTK's drag signals on one view into DragEvents. GTK sends "drag-leave"
// right before "drag-drop", so a leave only becomes Leave at the next idle
// moment, and a drop that arrives first yields Drop alone. Main thread only;
// shared by the signal closures and a pending idle check.
class DragDropController : public std::enable_shared_from_this<DragDropController> {
public:
    static std::shared_ptr<DragDropController> create(DragDropHandler handler);

    void data_received(unsigned info, std::vector<std::string> paths);
    void motion(DragPosition position);
    void leave();
    // Answers whether the drop was taken (the handler's answer); `finish`
    // completes the drop with the drag source, before the handler runs.
    bool drop(DragPosition position, std::function<void()> const& finish);

    DragState state() const { return m_state; }

    // The idle check scheduled by leave(): a leave that no drop followed.
    void finish_leave_from_idle();

private:
    explicit DragDropController(DragDropHandler handler);

    DragDropHandler m_handler;
    std::optional<std::vector<std::string>> m_paths;
    DragPosition m_position;
    DragState m_state { DragState::Idle };
};

// Connects "drag-data-received", "drag-motion", "drag-drop" and "drag-leave"
// of the view to one controller around `handler`.
void connect_drag_drop(WebKitWebView* view, DragDropHandler handler);

}
