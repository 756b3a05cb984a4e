/*
 * Gets one position from the GeoClue service over D-Bus, blocking the calling thread until a
 * location arrives or the request's timeout runs out. Each request opens its own connection and
 * main context, held by a session that takes them down on every return path. It obtains a client,
 * sets its properties, subscribes to its signal, starts it, and turns the main context until the
 * signal callback or a timer changes the shared waiting state. The location object named by the
 * signal is then read and converted, after the client has been told to stop.
 */
#include "plugins/geolocation/position_source.h"

#include <gio/gio.h>

#include <algorithm>
#include <cfloat>
#include <memory>

namespace tovix::plugins {

namespace {

constexpr char const* s_service = "org.freedesktop.GeoClue2";
constexpr char const* s_manager_path = "/org/freedesktop/GeoClue2/Manager";
constexpr char const* s_manager = "org.freedesktop.GeoClue2.Manager";
// A client's object path is not a constant, since GetClient hands it out for each request.
constexpr char const* s_client = "org.freedesktop.GeoClue2.Client";
constexpr char const* s_location = "org.freedesktop.GeoClue2.Location";
constexpr char const* s_properties = "org.freedesktop.DBus.Properties";

// GeoClue's accuracy levels.
constexpr guint32 s_city_level = 4;
constexpr guint32 s_exact_level = 8;

struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Takes ownership of the GError and frees it, so a caller must not use it afterwards. The result
// reads like "position unavailable: no system bus: " and the GError's message.
Error unavailable(std::string what, GError* error = nullptr)
{
    std::string text = "position unavailable: " + what;
    if (error) {
        text += ": ";
        text += error->message;
        g_error_free(error);
    }
    return Error::failed(std::move(text));
}

// The first LocationUpdated of one client; shared with the signal callback,
// which may still be queued when the request ends.
struct Waiting {
    // Empty until a usable signal has come; the wait loop takes that as its sign to go on.
    std::string location_path;
    bool expired { false };
};

// Runs on the requesting thread while it turns the session's context, so the waiting state needs
// no lock.
void location_updated(GDBusConnection*, char const*, char const*, char const*, char const*, GVariant* parameters, gpointer data)
{
    auto& waiting = **static_cast<std::shared_ptr<Waiting>*>(data);
    char const* old_path = nullptr;
    char const* new_path = nullptr;
    // g_variant_get needs a matching type, so a signal of another shape is ignored.
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oo)"))) {
        // The & forms borrow the strings from the parameters; the assignment below makes the copy
        // that outlives the signal.
        g_variant_get(parameters, "(&o&o)", &old_path, &new_path);
        // The first real location wins and later signals leave it alone. The path "/" stands for
        // no location and is passed over.
        if (waiting.location_path.empty() && std::string_view(new_path) != "/")
            waiting.location_path = new_path;
    }
}

// Frees the subscription's own shared_ptr; the waiting state itself goes when the last holder lets
// go.
void release_waiting(gpointer data)
{
    delete static_cast<std::shared_ptr<Waiting>*>(data);
}

// Gives nothing when the key is missing, is not a double, or lies under the limit. With a limit of
// 0, a speed of -1 is unknown and a speed of 0 is kept.
std::optional<double> known(GVariantDict* dict, char const* key, double unknown_below)
{
    double value = 0;
    if (!g_variant_dict_lookup(dict, key, "d", &value) || value < unknown_below)
        return std::nullopt;
    return value;
}

// The connection and main context of one request, undone in reverse.
class Session {
public:
    Session()
        : m_context(g_main_context_new())
    {
        // GDBus delivers signals to the context that is the thread's default at the time of
        // subscribing, so this must come before the subscription.
        g_main_context_push_thread_default(m_context);
    }
    // Copes with a session that stopped early, with no connection or no subscription.
    ~Session()
    {
        if (m_connection) {
            if (m_subscription)
                g_dbus_connection_signal_unsubscribe(m_connection, m_subscription);
            g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
            g_object_unref(m_connection);
        }
        // Unsubscribing leaves the release of the callback's data to this context, so it is
        // drained before it is given up; otherwise release_waiting might not run.
        while (g_main_context_iteration(m_context, FALSE)) { }
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;

    GMainContext* context() const { return m_context; }
    GDBusConnection* m_connection { nullptr };
    guint m_subscription { 0 };

private:
    GMainContext* m_context;
};

}

GeoClueSource::GeoClueSource()
    : GeoClueSource(Options {})
{
}

GeoClueSource::GeoClueSource(Options options)
    : m_options(std::move(options))
{
}

Result<Position> GeoClueSource::locate(PositionRequest const& request) const
{
    auto deadline = g_get_monotonic_time() + std::chrono::duration_cast<std::chrono::microseconds>(request.timeout).count();
    // Keeps each call's limit positive, as -1 would mean GDBus's default. With 2.5 seconds left it
    // gives 2500, with 30 seconds left 10000, and past the deadline 1.
    auto remaining_ms = [&] { return int(std::clamp<gint64>((deadline - g_get_monotonic_time()) / 1000, 1, 10000)); };

    // Declared before the other GLib objects of the request, so it is destroyed after them.
    Session session;
    GError* error = nullptr;
    std::string address = m_options.bus_address;
    if (address.empty()) {
        char* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!found)
            return fail(unavailable("no system bus", error));
        address = found;
        g_free(found);
    }
    // A connection opened by address is private, unlike the shared one from g_bus_get, so the
    // session may close it without disturbing other users.
    session.m_connection = g_dbus_connection_new_for_address_sync(address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION), nullptr, nullptr, &error);
    if (!session.m_connection)
        return fail(unavailable("cannot reach the bus", error));
    auto* connection = session.m_connection;

    // Makes one blocking call and sorts its failures into permission denied, timed out and
    // unavailable. A null reply type leaves the answer's type unchecked. The floating parameters
    // are consumed by the call, and the failure is freed on each path, the last time by
    // unavailable.
    auto call = [&](char const* path, char const* interface, char const* method, GVariant* parameters, GVariantType const* reply,
                    std::optional<int> timeout_ms = std::nullopt) -> Result<VariantPtr> {
        GError* failure = nullptr;
        GVariant* answer = g_dbus_connection_call_sync(connection, s_service, path, interface, method, parameters, reply,
            G_DBUS_CALL_FLAGS_NONE, timeout_ms.value_or(remaining_ms()), nullptr, &failure);
        if (answer)
            return VariantPtr(answer);
        if (g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) {
            std::string text = std::string("permission denied: ") + failure->message;
            g_error_free(failure);
            return fail(Error(Error::Code::PermissionDenied, std::move(text)));
        }
        if (g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
            g_error_free(failure);
            return fail(Error::timed_out("timeout: the location service did not answer in time"));
        }
        return fail(unavailable(std::string("the location service refused ") + method, failure));
    };

    auto client = TRY(call(s_manager_path, s_manager, "GetClient", nullptr, G_VARIANT_TYPE("(o)")));
    char const* client_path = nullptr;
    g_variant_get(client.get(), "(&o)", &client_path);
    std::string path = client_path;

    // GeoClue wants the desktop id before it starts a client, so both properties are set ahead of
    // Start.
    TRY(call(path.c_str(), s_properties, "Set", g_variant_new("(ssv)", s_client, "DesktopId", g_variant_new_string(m_options.desktop_id.c_str())), nullptr));
    auto level = request.high_accuracy ? s_exact_level : s_city_level;
    TRY(call(path.c_str(), s_properties, "Set", g_variant_new("(ssv)", s_client, "RequestedAccuracyLevel", g_variant_new_uint32(level)), nullptr));

    auto waiting = std::make_shared<Waiting>();
    // Matched by the client's object path: the location itself is then read
    // from the service by name, so a signal from anyone else leads nowhere.
    session.m_subscription = g_dbus_connection_signal_subscribe(connection, nullptr, s_client, "LocationUpdated", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, location_updated, new std::shared_ptr<Waiting>(waiting), release_waiting);
    // Started after subscribing, so a location announced at once is not missed; the signal waits
    // in the context until the loop below turns it.
    TRY(call(path.c_str(), s_client, "Start", nullptr, nullptr));

    // Covers what the setup calls left of the timeout. If nothing is left the interval is 0 and
    // the timer fires as soon as the loop runs.
    auto* timer = g_timeout_source_new(guint(std::max<gint64>(0, (deadline - g_get_monotonic_time()) / 1000)));
    // The timer holds a bare pointer, so it has to be destroyed before the local shared_ptr goes;
    // no return lies between attaching and destroying it.
    g_source_set_callback(timer, [](gpointer data) -> gboolean {
        static_cast<Waiting*>(data)->expired = true;
        return G_SOURCE_REMOVE; }, waiting.get(), nullptr);
    g_source_attach(timer, session.context());
    // Each turn blocks until something is ready, and the timer makes sure that the wait ends.
    while (waiting->location_path.empty() && !waiting->expired)
        g_main_context_iteration(session.context(), TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);

    // Stopping is waited for briefly even after the deadline, so that the
    // service does not keep locating for a client nobody reads.
    auto stop = [&] { (void)call(path.c_str(), s_client, "Stop", nullptr, nullptr, 1000); };
    // The path is tested rather than the expiry flag, so a location that came in together with the
    // timer still counts.
    if (waiting->location_path.empty()) {
        stop();
        return fail(Error::timed_out("timeout: no position within " + std::to_string(request.timeout.count()) + " ms"));
    }
    // Not wrapped in TRY: a failed read must still reach the stop call before its error is
    // returned.
    auto properties = call(waiting->location_path.c_str(), s_properties, "GetAll", g_variant_new("(s)", s_location), G_VARIANT_TYPE("(a{sv})"));
    stop();
    if (!properties)
        return fail(properties.error());

    GVariant* all = g_variant_get_child_value(properties->get(), 0);
    GVariantDict dict;
    g_variant_dict_init(&dict, all);
    Position position;
    // Latitude, longitude and accuracy are required; the other fields may be missing.
    bool complete = g_variant_dict_lookup(&dict, "Latitude", "d", &position.latitude)
        && g_variant_dict_lookup(&dict, "Longitude", "d", &position.longitude)
        && g_variant_dict_lookup(&dict, "Accuracy", "d", &position.accuracy);
    // GeoClue marks what it does not know with -DBL_MAX (altitude) and -1.
    position.altitude = known(&dict, "Altitude", -DBL_MAX / 2);
    position.speed = known(&dict, "Speed", 0);
    position.heading = known(&dict, "Heading", 0);
    guint64 seconds = 0;
    guint64 micros = 0;
    // The pair is seconds and microseconds: 1700000000 and 250000 give 1700000000250 ms. Without
    // it, the present wall clock time is used.
    if (g_variant_dict_lookup(&dict, "Timestamp", "(tt)", &seconds, &micros))
        position.timestamp_ms = std::int64_t(seconds * 1000 + micros / 1000);
    else
        position.timestamp_ms = g_get_real_time() / 1000;
    g_variant_dict_clear(&dict);
    g_variant_unref(all);
    // Tested after the dictionary and the child value are released, so that an incomplete location
    // does not leak them.
    if (!complete)
        return fail(unavailable("the location service sent an incomplete location"));
    return position;
}

}
