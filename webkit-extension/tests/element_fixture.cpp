/*
 * Runs GLib's default main context on a helper thread and wraps one "qvmediasrc" element in a
 * harness with its own bus. The environment registers the element before any test starts and keeps
 * the loop turning until the last has ended. A Source is built idle; play() starts it, buffers and
 * events then collect in the harness while errors collect on the bus. drain() polls both until the
 * stream ends, fails or runs out of time.
 */
#include "element_fixture.h"

#include "qvmedia_test_seam.h"

namespace qvmedia_test {

void MainContextEnvironment::SetUp()
{
    qv_media_test_register();
    m_loop = g_main_loop_new(nullptr, FALSE);
    m_thread = std::thread([loop = m_loop] { g_main_loop_run(loop); });
}

// The reset comes first because it joins the responder threads while the loop still runs.
void MainContextEnvironment::TearDown()
{
    FakeMainProgram::instance().reset({});
    // From inside the loop: a quit before the loop first runs would be lost.
    g_idle_add(+[](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }, m_loop);
    m_thread.join();
    g_main_loop_unref(m_loop);
}

// Copies the strings so that the GError and debug text can be freed here; the message stays the
// caller's. The debug text may be null, which std::string cannot take.
static PostedError read_error(GstMessage* message)
{
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    PostedError posted { error->domain, error->code, error->message, debug ? debug : "" };
    g_error_free(error);
    g_free(debug);
    return posted;
}

// The bus is attached before anything plays, so an error posted during the state change is kept. A
// null uri leaves the location unset.
Source::Source(char const* uri)
{
    m_element = gst_element_factory_make("qvmediasrc", nullptr);
    if (uri)
        g_object_set(m_element, "location", uri, nullptr);
    m_bus = gst_bus_new();
    gst_element_set_bus(m_element, m_bus);
    m_harness = gst_harness_new_with_element(m_element, nullptr, "src");
}

Source::~Source()
{
    gst_harness_teardown(m_harness);
    gst_element_set_bus(m_element, nullptr);
    gst_object_unref(m_bus);
    gst_object_unref(m_element);
}

GstStateChangeReturn Source::play()
{
    return gst_element_set_state(m_element, GST_STATE_PLAYING);
}

// Never blocks. Popping consumes the error and drops messages of other types queued before it.
std::optional<PostedError> Source::pending_error()
{
    GstMessage* message = gst_bus_pop_filtered(m_bus, GST_MESSAGE_ERROR);
    if (!message)
        return std::nullopt;
    auto posted = read_error(message);
    gst_message_unref(message);
    return posted;
}

std::optional<PostedError> Source::wait_for_error(std::chrono::milliseconds limit)
{
    // GST_MSECOND already scales to nanoseconds: 10000 ms becomes 10000000000.
    GstMessage* message = gst_bus_timed_pop_filtered(m_bus, GST_TIME_AS_NSECONDS(limit.count() * GST_MSECOND), GST_MESSAGE_ERROR);
    if (!message)
        return std::nullopt;
    auto posted = read_error(message);
    gst_message_unref(message);
    return posted;
}

std::optional<std::uint64_t> Source::size()
{
    gint64 duration = 0;
    if (!gst_element_query_duration(m_element, GST_FORMAT_BYTES, &duration) || duration < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(duration);
}

// If the limit passes first, the result has neither eos nor error set, but keeps the bytes taken
// so far.
Drained Source::drain(std::chrono::milliseconds limit)
{
    Drained drained;
    auto take_buffers = [&] {
        while (GstBuffer* buffer = gst_harness_try_pull(m_harness)) {
            GstMapInfo map;
            gst_buffer_map(buffer, &map, GST_MAP_READ);
            drained.bytes.insert(drained.bytes.end(), map.data, map.data + map.size);
            drained.offsets.push_back(GST_BUFFER_OFFSET(buffer));
            drained.sizes.push_back(map.size);
            gst_buffer_unmap(buffer, &map);
            gst_buffer_unref(buffer);
        }
    };
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        take_buffers();
        while (GstEvent* event = gst_harness_try_pull_event(m_harness)) {
            bool const eos = GST_EVENT_TYPE(event) == GST_EVENT_EOS;
            gst_event_unref(event);
            if (eos) {
                // The base class also ends the stream after an error.
                drained.eos = true;
                // The harness queues buffers and events separately, so a buffer that came after
                // this round's first take may still be waiting.
                take_buffers();
                drained.error = pending_error();
                return drained;
            }
        }
        if ((drained.error = pending_error())) {
            // Buffers pushed before the error was posted are queued by now.
            take_buffers();
            return drained;
        }
        g_usleep(1000);
    }
    return drained;
}

}

// GLib's library constructor allocates a block at load time that it never
// frees; only allocations made while libraries load are excused. GLib has no
// frame pointers, so the sanitizer needs the slow unwinder to see that frame.
extern "C" char const* __lsan_default_suppressions()
{
    return "leak:_dl_init\n";
}

extern "C" char const* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
