#pragma once

// Shows notifications through the desktop's notification service
// (org.freedesktop.Notifications on the D-Bus session bus). Each call blocks
// the calling thread until the service answers or the time-out passes, so a
// hung service never holds a worker for longer than that. Thread-safe: GDBus
// connections may be used from any thread.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

struct _GDBusConnection;
struct _GVariant;

#include "runtime/result.h"

namespace tovix::notifications {

// What the service is asked to show.
struct DesktopNotification {
    std::string app_name;
    std::string app_icon;
    std::string summary;
    std::string body;
    std::optional<std::string> sound_name;

    bool operator==(DesktopNotification const&) const = default;
};

class DesktopNotifier {
public:
    struct Options {
        // Bounds each bus call; the service's own work is not waited for longer.
        std::chrono::milliseconds timeout { std::chrono::seconds(10) };
        // Empty: the session bus. Otherwise a D-Bus address to connect to.
        std::string bus_address;
    };

    DesktopNotifier();
    explicit DesktopNotifier(Options options);
    ~DesktopNotifier();
    DesktopNotifier(DesktopNotifier const&) = delete;
    DesktopNotifier& operator=(DesktopNotifier const&) = delete;

    // Hands the notification to the service; the id it returns is not kept.
    // The error's message is the bus or service's error text.
    [[nodiscard]] Result<void> show(DesktopNotification const&) const;

private:
    [[nodiscard]] Result<_GDBusConnection*> connection() const;

    Options m_options;
    // Our own connection to the bus, made on first use and again after it
    // closes. Not the process's shared one: that one ends the process when
    // the bus goes away.
    mutable std::mutex m_mutex;
    mutable _GDBusConnection* m_connection { nullptr };
};

// Whether the service's answer to GetCapabilities ("(as)") lists
// "body-markup"; false for an answer of another type.
bool capabilities_include_body_markup(_GVariant* reply);

// Escapes the characters a body-markup service would interpret.
std::string escape_body_markup(std::string_view text);

}
