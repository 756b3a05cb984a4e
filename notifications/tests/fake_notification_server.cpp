/*
 * Answers desktop notification calls over D-Bus and keeps a record of them for a test to read. The
 * constructor starts a thread with its own GLib context, connection and loop, and waits until the
 * service name is owned or refused. From then on the D-Bus callbacks run on that thread, while the
 * test reads the results through notify_calls and capability_queries; m_mutex guards what both
 * sides touch. The destructor stops the loop from inside, joins the thread and then frees the
 * context.
 */
#include "fake_notification_server.h"

#include <gio/gio.h>
#include <stdexcept>

namespace {

// GDBus checks incoming calls against this description, so a method or argument list that isn't
// declared here is refused before method_call_cb. The Notify arguments must stay in step with the
// format string that unpacks them.
constexpr char const* s_introspection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/>
      <arg direction="out" type="u"/>
    </method>
  </interface>
</node>)";

}

FakeNotificationServer::FakeNotificationServer(std::vector<std::string> capabilities, Reply reply)
    : m_capabilities(std::move(capabilities))
    , m_reply(reply)
{
    // The context and loop must exist before the thread starts, since run() uses both at once.
    m_context = g_main_context_new();
    m_loop = g_main_loop_new(m_context, FALSE);
    m_thread = std::thread([this] { run(); });
    std::unique_lock lock(m_mutex);
    // The state is tested under the lock, so a result that came before this wait isn't missed.
    // Once Owned, a client can call the service as soon as the constructor returns.
    m_ready_changed.wait(lock, [this] { return m_state != State::Starting; });
    if (m_state == State::Failed)
        throw std::runtime_error("the fake notification server could not own its name");
}

FakeNotificationServer::~FakeNotificationServer()
{
    // The quit is queued on the context and runs within the loop. Were it called directly, a quit
    // that came before g_main_loop_run would be lost and the join would hang.
    g_main_context_invoke(m_context, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE; }, m_loop);
    // run() uses the loop and context until it returns, so they are released after the join.
    m_thread.join();
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
}

void FakeNotificationServer::run()
{
    // GDBus delivers callbacks to the context that is the thread's default at registration, so
    // this has to come before the connection is made.
    g_main_context_push_thread_default(m_context);
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
        // A connection of its own, not the process-wide shared one, so that it can be closed at
        // the end without cutting off the code under test.
        m_connection = g_dbus_connection_new_for_address_sync(address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
    }
    guint registration = 0;
    guint owner = 0;
    if (m_connection) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(s_introspection, nullptr);
        static GDBusInterfaceVTable const vtable { reinterpret_cast<GDBusInterfaceMethodCallFunc>(&method_call_cb), nullptr, nullptr, {} };
        // The object is registered before the name is requested, so a client that finds the name
        // also finds the object.
        registration = g_dbus_connection_register_object(m_connection, "/org/freedesktop/Notifications",
            info->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        // Without queueing, a name that is already taken is reported to name_lost_cb at once, and
        // the constructor doesn't wait for the other owner to leave.
        owner = g_bus_own_name_on_connection(m_connection, "org.freedesktop.Notifications",
            G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, reinterpret_cast<GBusNameAcquiredCallback>(&name_acquired_cb),
            reinterpret_cast<GBusNameLostCallback>(&name_lost_cb), this, nullptr);
    } else {
        g_clear_error(&error);
        std::lock_guard lock(m_mutex);
        m_state = State::Failed;
        m_ready_changed.notify_all();
    }
    if (m_connection)
        g_main_loop_run(m_loop);

    if (m_connection) {
        {
            // Calls held back by Reply::Silence get an error now. Returning it gives up the
            // invocation, so the pointers are dropped straight after.
            std::lock_guard lock(m_mutex);
            for (auto* invocation : m_unanswered)
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "shut down");
            m_unanswered.clear();
        }
        g_bus_unown_name(owner);
        g_dbus_connection_unregister_object(m_connection, registration);
        // Sends the replies still in the queue before the connection closes.
        g_dbus_connection_flush_sync(m_connection, nullptr, nullptr);
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }
    // Let pending idle callbacks of the closed connection run before the context goes.
    while (g_main_context_iteration(m_context, FALSE)) { }
    g_main_context_pop_thread_default(m_context);
}

void FakeNotificationServer::name_acquired_cb(GDBusConnection*, char const*, void* self_ptr)
{
    auto* self = static_cast<FakeNotificationServer*>(self_ptr);
    std::lock_guard lock(self->m_mutex);
    self->m_state = State::Owned;
    self->m_ready_changed.notify_all();
}

void FakeNotificationServer::name_lost_cb(GDBusConnection*, char const*, void* self_ptr)
{
    auto* self = static_cast<FakeNotificationServer*>(self_ptr);
    std::lock_guard lock(self->m_mutex);
    // Only a loss during start-up counts as a failure; a later one leaves the state at Owned.
    if (self->m_state == State::Starting) {
        self->m_state = State::Failed;
        self->m_ready_changed.notify_all();
    }
}

void FakeNotificationServer::method_call_cb(GDBusConnection*, char const*, char const*, char const*,
    char const* method, GVariant* parameters, GDBusMethodInvocation* invocation, void* self_ptr)
{
    auto* self = static_cast<FakeNotificationServer*>(self_ptr);
    std::string_view name(method);
    if (name == "GetCapabilities") {
        GVariantBuilder caps;
        g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
        for (auto const& capability : self->m_capabilities)
            g_variant_builder_add(&caps, "s", capability.c_str());
        {
            // Counted before the reply goes out, so a client that has its answer also finds the
            // query counted.
            std::lock_guard lock(self->m_mutex);
            ++self->m_capability_queries;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
        return;
    }
    NotifyCall call;
    char const *app_name, *app_icon, *summary, *body;
    GVariantIter *actions, *hints;
    // The "&s" strings point into `parameters` and are copied below. The two iterators are owned
    // here and freed after their loops.
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &call.replaces_id, &app_icon, &summary, &body,
        &actions, &hints, &call.expire_timeout);
    call.app_name = app_name;
    call.app_icon = app_icon;
    call.summary = summary;
    call.body = body;
    char const* action = nullptr;
    while (g_variant_iter_loop(actions, "&s", &action))
        call.actions.emplace_back(action);
    char const* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
        // Printing with type annotation turns the string message into 'message', quotes included,
        // and the byte 1 into byte 0x01. Tests must expect that form.
        char* text = g_variant_print(value, TRUE);
        call.hints[key] = text;
        g_free(text);
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);

    // The lock covers both the record and the reply, so a caller that has its answer sees its call
    // in notify_calls.
    std::lock_guard lock(self->m_mutex);
    self->m_calls.push_back(std::move(call));
    switch (self->m_reply) {
    case Reply::Normal:
        // The id is the number of calls so far: 1 for the first and 2 for the second, never the 0
        // that Notify reserves for replacing nothing.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", guint32(self->m_calls.size())));
        break;
    case Reply::Error:
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused", "too many notifications");
        break;
    case Reply::Silence:
        self->m_unanswered.push_back(invocation);
        break;
    }
}

// Returns a copy made under the lock, so the caller can walk it while new calls arrive.
std::vector<FakeNotificationServer::NotifyCall> FakeNotificationServer::notify_calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

int FakeNotificationServer::capability_queries() const
{
    std::lock_guard lock(m_mutex);
    return m_capability_queries;
}
