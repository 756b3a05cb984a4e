/*
 * Sends a notification over a private D-Bus connection that is opened when first needed. show()
 * checks the texts, obtains a connection, asks the service whether it interprets markup, escapes
 * the body if so, and then calls Notify. The connection is shared between threads under a mutex,
 * but each show() holds its own reference and makes its bus calls outside the lock. Errors from
 * GLib pass through take_error(), which turns them into the project's Error.
 */
#include "notifications/desktop_notifier.h"

#include <gio/gio.h>
#include <memory>

namespace tovix::notifications {

namespace {

constexpr char const* s_service = "org.freedesktop.Notifications";
constexpr char const* s_object = "/org/freedesktop/Notifications";
constexpr char const* s_interface = "org.freedesktop.Notifications";

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The message of a GError, without GDBus's "GDBus.Error:" marker, freed here.
Error take_error(GError* error)
{
    std::string message = error ? error->message : "unknown error";
    if (message.starts_with("GDBus.Error:"))
        message.erase(0, 12);
    if (error)
        g_error_free(error);
    return Error::failed(std::move(message));
}

Result<ConnectionPtr> connect(std::string const& configured_address)
{
    GError* error = nullptr;
    std::string address = configured_address;
    if (address.empty()) {
        char* session = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!session)
            return fail(take_error(error));
        address = session;
        g_free(session);
    }
    // The message-bus flag makes GDBus introduce itself to the bus daemon, which has to happen
    // before calls can be routed to a named service.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection)
        return fail(take_error(error));
    // Losing the bus must not end the process; connection() notices the closed state and connects
    // anew.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return ConnectionPtr(connection);
}

// A floating `arguments` is consumed by the call, so callers do not release it; null means no
// arguments. An answer that does not match `reply_type` comes back as an error, so a successful
// reply has the requested type.
Result<VariantPtr> call(GDBusConnection* connection, char const* method, GVariant* arguments,
    GVariantType const* reply_type, std::chrono::milliseconds timeout)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, s_service, s_object, s_interface, method,
        arguments, reply_type, G_DBUS_CALL_FLAGS_NONE, int(timeout.count()), nullptr, &error);
    if (!reply)
        return fail(take_error(error));
    return VariantPtr(reply);
}

// Whether the service interprets markup in bodies. When it cannot tell, the
// body is escaped: showing "&amp;" is better than following a link in chat text.
bool service_reads_body_markup(GDBusConnection* connection, std::chrono::milliseconds timeout)
{
    auto reply = call(connection, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), timeout);
    return !reply || capabilities_include_body_markup(reply->get());
}

bool is_bus_text(std::string const& text)
{
    return text.find('\0') == std::string::npos && g_utf8_validate(text.data(), gssize(text.size()), nullptr);
}

}

bool capabilities_include_body_markup(GVariant* reply)
{
    // g_variant_get requires the value to match its format string, so the type is tested first.
    if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(as)")))
        return false;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    bool markup = false;
    char const* capability = nullptr;
    // "&s" borrows each string from `reply`, so nothing is freed per turn and `capability` must
    // not outlive the reply.
    while (g_variant_iter_loop(iter, "&s", &capability)) {
        if (std::string_view(capability) == "body-markup")
            markup = true;
    }
    g_variant_iter_free(iter);
    return markup;
}

// Each input character is looked at once, so the ampersands written here are not escaped again:
// "a<b & c" becomes "a&lt;b &amp; c". Text that already holds "&lt;" becomes "&amp;lt;" and so
// displays as it was typed. Bytes of multi-byte UTF-8 characters never equal these three and pass
// through unchanged.
std::string escape_body_markup(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

DesktopNotifier::DesktopNotifier()
    : DesktopNotifier(Options {})
{
}

DesktopNotifier::DesktopNotifier(Options options)
    : m_options(std::move(options))
{
}

DesktopNotifier::~DesktopNotifier()
{
    if (m_connection)
        g_object_unref(m_connection);
}

// Returns a new reference that the caller must release. That reference keeps the connection object
// alive for a call in progress even if another thread finds it closed and replaces it here.
Result<GDBusConnection*> DesktopNotifier::connection() const
{
    std::lock_guard lock(m_mutex);
    if (m_connection && g_dbus_connection_is_closed(m_connection)) {
        g_object_unref(m_connection);
        m_connection = nullptr;
    }
    // Connecting under the lock makes simultaneous first callers share one connection. If it
    // fails, m_connection stays null and the next call tries again.
    if (!m_connection)
        m_connection = TRY(connect(m_options.bus_address)).release();
    return static_cast<GDBusConnection*>(g_object_ref(m_connection));
}

Result<void> DesktopNotifier::show(DesktopNotification const& notification) const
{
    // D-Bus strings are UTF-8 without NUL; refuse rather than cut a text short.
    bool texts_fit = is_bus_text(notification.app_name) && is_bus_text(notification.app_icon)
        && is_bus_text(notification.summary) && is_bus_text(notification.body)
        && (!notification.sound_name || is_bus_text(*notification.sound_name));
    if (!texts_fit)
        return fail(Error::invalid_argument("text is not valid UTF-8 without NUL characters"));
    // Takes over the reference that connection() added, so every return path below releases it.
    ConnectionPtr connection(TRY(this->connection()));
    std::string body = notification.body;
    // Asked anew for each notification, so a replaced service is judged by its own answer. This
    // and Notify each have the full time-out: with the default of 10 seconds, waiting for the two
    // answers can take about 20.
    if (service_reads_body_markup(connection.get(), m_options.timeout))
        body = escape_body_markup(body);

    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (notification.sound_name)
        g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(notification.sound_name->c_str()));
    // The 0 asks for a new notification instead of replacing an earlier one, the null pointer
    // gives an empty action list, and -1 leaves the display time to the service. g_variant_new
    // consumes the `hints` builder, so it is not cleared here; without a sound name it yields an
    // empty dictionary, which the signature still requires.
    GVariant* arguments = g_variant_new("(susssasa{sv}i)",
        notification.app_name.c_str(),
        guint32(0),
        notification.app_icon.c_str(),
        notification.summary.c_str(),
        body.c_str(),
        nullptr,
        &hints,
        gint32(-1));
    TRY(call(connection.get(), "Notify", arguments, G_VARIANT_TYPE("(u)"), m_options.timeout));
    return {};
}

}
