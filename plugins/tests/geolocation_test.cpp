// The geolocation plugin against a small GeoClue service on the test's
// private bus: how a client is asked, what the page gets back, and the
// refusals and time-outs it reads.

#include "plugins/geolocation/geolocation_plugin.h"
#include "plugins/tests/test_support.h"

#include <gio/gio.h>
#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace tovix::plugins;
using namespace tovix::plugins::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// serve() picks these interfaces by position, so Manager, Client and Location must stay in this
// order. GDBus checks calls and replies against the signatures, so a type changed here must change
// in the callbacks too, for example the (tt) of Timestamp.
char const* const s_geoclue_xml = R"(<node>
  <interface name='org.freedesktop.GeoClue2.Manager'>
    <method name='GetClient'><arg type='o' name='client' direction='out'/></method>
  </interface>
  <interface name='org.freedesktop.GeoClue2.Client'>
    <method name='Start'/><method name='Stop'/>
    <property name='DesktopId' type='s' access='readwrite'/>
    <property name='RequestedAccuracyLevel' type='u' access='readwrite'/>
    <signal name='LocationUpdated'><arg type='o' name='old'/><arg type='o' name='new'/></signal>
  </interface>
  <interface name='org.freedesktop.GeoClue2.Location'>
    <property name='Latitude' type='d' access='read'/>
    <property name='Longitude' type='d' access='read'/>
    <property name='Accuracy' type='d' access='read'/>
    <property name='Altitude' type='d' access='read'/>
    <property name='Speed' type='d' access='read'/>
    <property name='Heading' type='d' access='read'/>
    <property name='Timestamp' type='(tt)' access='read'/>
  </interface>
</node>)";

// GeoClue's manager, one client and one location on the test's session bus.
class FakeGeoClue {
public:
    enum class Mode {
        Locates,
        Denies,   // Start answers AccessDenied, as GeoClue does for a refused app
        Silent,   // started, but no location ever comes
    };

    // Returns once the service owns its bus name, so a test can ask it straight away. Waiting on
    // m_ready means a name acquired before the wait begins is not missed. The wait has no time
    // limit and relies on the bus address that the tests assert first.
    explicit FakeGeoClue(Mode mode)
        : m_mode(mode)
    {
        // Started in the body, not the initializer list: m_thread is declared before the loop
        // pointer, mutex and condition variable that the thread uses.
        m_thread = std::thread([this] { serve(); });
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_ready; });
    }
    ~FakeGeoClue()
    {
        // The constructor waited for a callback run by this loop, so m_loop is set and running by
        // now. A quit before g_main_loop_run would be lost and the join would hang.
        g_main_loop_quit(m_loop);
        m_thread.join();
    }

    // What clients have asked so far. The counts add up over the life of the fake, while the two
    // properties keep the value written last.
    struct Seen {
        int clients { 0 };
        int starts { 0 };
        int stops { 0 };
        std::string desktop_id;
        guint32 accuracy_level { 0 };
    };
    Seen seen()
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    // Serves both the manager and the client object, told apart by method name alone. GDBus turns
    // away methods the XML does not declare, so the last branch means Stop. Runs on the service
    // thread.
    static void method_cb(GDBusConnection* bus, char const*, char const*, char const*, char const* method, GVariant*,
        GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<FakeGeoClue*>(data);
        std::string_view name(method);
        // The counters go up under this lock before the reply is sent, so a caller that has its
        // answer finds the call counted in seen().
        std::lock_guard lock(self->m_mutex);
        if (name == "GetClient") {
            ++self->m_seen.clients;
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/org/freedesktop/GeoClue2/Client/1"));
        } else if (name == "Start") {
            ++self->m_seen.starts;
            if (self->m_mode == Mode::Denies) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied", "'tovix' disallowed, no agent for UID 0");
                return;
            }
            // The reply leaves before the signal on the same connection, so a client sees Start
            // succeed first and the location after it. A null value answers a method that has no
            // output arguments.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            if (self->m_mode == Mode::Locates)
                g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/GeoClue2/Client/1", "org.freedesktop.GeoClue2.Client",
                    "LocationUpdated", g_variant_new("(oo)", "/", "/org/freedesktop/GeoClue2/Location/1"), nullptr);
        } else {
            ++self->m_seen.stops;
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    // Describes one fixed location. The expected JSON in the first test is derived from these
    // numbers, so the two must change together.
    static GVariant* get_cb(GDBusConnection*, char const*, char const*, char const*, char const* property, GError**, gpointer)
    {
        std::string_view name(property);
        if (name == "Latitude")
            return g_variant_new_double(52.52);
        if (name == "Longitude")
            return g_variant_new_double(13.405);
        if (name == "Accuracy")
            return g_variant_new_double(25);
        // Stands for an unknown altitude, as the -1 below does for speed; the test expects null
        // for both.
        if (name == "Altitude")
            return g_variant_new_double(-G_MAXDOUBLE);
        if (name == "Speed")
            return g_variant_new_double(-1);
        if (name == "Heading")
            return g_variant_new_double(90);
        // Seconds and microseconds: 1700000000 * 1000 + 250000 / 1000 gives the 1700000000250
        // milliseconds the page reads.
        if (name == "Timestamp")
            return g_variant_new("(tt)", guint64(1700000000), guint64(250000));
        return nullptr;
    }

    // Records the client's settings. The XML has two writable properties, so what is not DesktopId
    // is the accuracy level, an unsigned integer. Returning true makes GDBus confirm the write.
    static gboolean set_cb(GDBusConnection*, char const*, char const*, char const*, char const* property, GVariant* value, GError**, gpointer data)
    {
        auto* self = static_cast<FakeGeoClue*>(data);
        std::lock_guard lock(self->m_mutex);
        if (std::string_view(property) == "DesktopId")
            self->m_seen.desktop_id = g_variant_get_string(value, nullptr);
        else
            self->m_seen.accuracy_level = g_variant_get_uint32(value);
        return true;
    }

    static void acquired_cb(GDBusConnection*, char const*, gpointer data)
    {
        auto* self = static_cast<FakeGeoClue*>(data);
        std::lock_guard lock(self->m_mutex);
        self->m_ready = true;
        self->m_changed.notify_all();
    }

    void serve()
    {
        GMainContext* context = g_main_context_new();
        // GDBus delivers callbacks to the context that is thread-default at registration, so this
        // must come before the objects and the name. Otherwise they would go to the global default
        // context, which this thread does not run.
        g_main_context_push_thread_default(context);
        m_loop = g_main_loop_new(context, false);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(g_getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION), nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(s_geoclue_xml, nullptr);
        static GDBusInterfaceVTable const vtable { method_cb, get_cb, set_cb, {} };
        // The objects are registered before the name is requested, so a client that can find the
        // name finds them too.
        g_dbus_connection_register_object(bus, "/org/freedesktop/GeoClue2/Manager", node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_connection_register_object(bus, "/org/freedesktop/GeoClue2/Client/1", node->interfaces[1], &vtable, this, nullptr, nullptr);
        g_dbus_connection_register_object(bus, "/org/freedesktop/GeoClue2/Location/1", node->interfaces[2], &vtable, this, nullptr, nullptr);
        auto owner = g_bus_own_name_on_connection(bus, "org.freedesktop.GeoClue2", G_BUS_NAME_OWNER_FLAGS_NONE, acquired_cb, nullptr, this, nullptr);
        g_main_loop_run(m_loop);
        g_bus_unown_name(owner);
        g_dbus_node_info_unref(node);
        g_object_unref(bus);
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    Mode m_mode;
    std::thread m_thread;
    GMainLoop* m_loop { nullptr };
    // Guards m_ready and m_seen, which both threads use. m_mode needs no lock: it is set before
    // the thread starts and does not change.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ready { false };
    Seen m_seen;
};

GeoClueSource session_geoclue()
{
    return GeoClueSource({ .bus_address = g_getenv("DBUS_SESSION_BUS_ADDRESS"), .desktop_id = "tovix" });
}

TEST(Geolocation, CurrentPositionComesFromTheLocationService)
{
    ASSERT_NE(g_getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "runs under scripts/test-env";
    FakeGeoClue geoclue(FakeGeoClue::Mode::Locates);
    auto source = session_geoclue();
    GeolocationPlugin plugin(source);

    auto position = json_of(call(plugin, "get_current_position", { { "enableHighAccuracy", true }, { "timeout", 12000 }, { "maximumAge", 0 } }));
    EXPECT_EQ(position, Json::parse(R"({"timestamp":1700000000250,"coords":{"latitude":52.52,"longitude":13.405,"accuracy":25.0,
        "altitude":null,"altitudeAccuracy":null,"speed":null,"heading":90.0}})"));
    auto seen = geoclue.seen();
    EXPECT_EQ(seen.desktop_id, "tovix");
    // High accuracy asks for level 8; the later request without it asks for 4.
    EXPECT_EQ(seen.accuracy_level, 8u);
    EXPECT_EQ(seen.starts, 1);
    EXPECT_EQ(seen.stops, 1);

    // A position within maximumAge is answered again without asking; the
    // page's options may also come wrapped.
    auto age = Json(std::int64_t(1) << 50);
    // 2^50 milliseconds is over 35,000 years, so the fixed position counts as recent however far
    // the clock is past its timestamp.
    EXPECT_EQ(json_of(call(plugin, "get_current_position", { { "options", { { "maximumAge", age } } } })), position);
    EXPECT_EQ(geoclue.seen().clients, 1);
    json_of(call(plugin, "get_current_position", { { "options", { { "enableHighAccuracy", false }, { "maximumAge", 0 } } } }));
    EXPECT_EQ(geoclue.seen().clients, 2);
    EXPECT_EQ(geoclue.seen().accuracy_level, 4u);

    EXPECT_THAT(error_of(call(plugin, "get_current_position", { { "timeout", "soon" } })), HasSubstr("invalid argument timeout"));
    EXPECT_EQ(error_of(call(plugin, "watch_position")), "Command watch_position not found");
}

// The page's timeout reaches the service within 0 .. 2 minutes, whatever number it sends.
TEST(Geolocation, TimeoutsAreClampedBeforeTheyBecomeDurations)
{
    struct RecordingSource final : PositionSource {
        tovix::Result<Position> locate(PositionRequest const& request) const override
        {
            asked.push_back(request.timeout);
            return Position { .latitude = 1, .longitude = 2, .accuracy = 3, .timestamp_ms = 4 };
        }
        mutable std::vector<std::chrono::milliseconds> asked;
    } source;
    GeolocationPlugin plugin(source);
    // The first three values do not fit a signed 64-bit integer, whose limit is about 9.22e18, so
    // converting before clamping would be undefined. 120001 is one millisecond over the limit, and
    // 1500.7 loses its fraction.
    for (double timeout : { 1e300, 1e19, 9.3e18, 120001.0, 1500.7 })
        json_of(call(plugin, "get_current_position", { { "timeout", timeout } }));
    using std::chrono::milliseconds;
    // Five entries show that each call reached the source and none was answered from an earlier
    // position.
    EXPECT_EQ(source.asked, (std::vector<milliseconds> { milliseconds(120000), milliseconds(120000), milliseconds(120000), milliseconds(120000), milliseconds(1500) }));
}

TEST(Geolocation, RefusalsTimeOutsAndAMissingServiceReadAsTheirKind)
{
    ASSERT_NE(g_getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "runs under scripts/test-env";
    auto source = session_geoclue();
    // Answers that come at once are not raced against the time-out.
    PositionRequest request { .high_accuracy = false, .timeout = std::chrono::seconds(10) };
    // Nothing owns the GeoClue name yet, so this check has to stay ahead of the fakes below.
    EXPECT_THAT(source.locate(request).error().message(), StartsWith("position unavailable: "));
    {
        FakeGeoClue geoclue(FakeGeoClue::Mode::Denies);
        EXPECT_THAT(source.locate(request).error().message(), StartsWith("permission denied: "));
    }
    {
        FakeGeoClue geoclue(FakeGeoClue::Mode::Silent);
        request.timeout = std::chrono::milliseconds(300);
        EXPECT_THAT(source.locate(request).error().message(), StartsWith("timeout: "));
        // The client it started is stopped again.
        EXPECT_EQ(geoclue.seen().stops, 1);
    }
    // No service is running now, so asking the source would read "position unavailable" as above.
    // The refusal therefore comes from the plugin's own "denied" setting.
    GeolocationPlugin denied(source, "denied");
    EXPECT_THAT(error_of(call(denied, "get_current_position")), StartsWith("permission denied: "));
}

}
