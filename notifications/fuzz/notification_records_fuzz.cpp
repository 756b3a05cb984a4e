// What the notification plugin reads: the page's calls (notify and
// remove_active with their records, schedules and dates) and the desktop
// service's capability list. A date that reads and can be written reads back
// the same; a record that reads yields a request the bus can carry or refuse.

#include "notifications/notification_plugin.h"

#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <string_view>

using namespace tovix::notifications;

namespace {

// Nothing listens here: a record that reads fails fast at the connection.
NotificationPlugin const& plugin()
{
    static NotificationPlugin const s_plugin({ "tovix", "Tovix" },
        std::make_shared<DesktopNotifier const>(DesktopNotifier::Options { std::chrono::milliseconds(50), "unix:path=/nonexistent/tovix-fuzz-bus" }));
    return s_plugin;
}

void read_page_records(std::string_view text)
{
    for (std::string_view command : { "notify", "remove_active", "get_active" })
        (void)plugin().invoke(command, text);

    auto value = parse_page_json(text);
    if (!value)
        return;
    if (auto data = NotificationData::read(*value)) {
        auto request = plugin().desktop_request(*data);
        if (escape_body_markup(request.body).size() < request.body.size())
            std::abort();
    }
    (void)ActiveNotificationRef::read_list(*value);
    // Active records hand schedules back to the page, which may send them again.
    if (auto schedule = read_schedule(*value); schedule && *schedule) {
        if (auto written = schedule_to_json(*schedule)) {
            auto reread = parse_page_json(written->dump());
            if (!reread)
                std::abort();
            auto again = read_schedule(*reread);
            if (!again || *again != *schedule)
                std::abort();
        }
    }
}

void read_date(std::string_view text)
{
    auto date = DateTime::parse(text);
    if (!date)
        return;
    if (auto written = date->to_iso8601()) {
        auto again = DateTime::parse(*written);
        if (!again || *again != *date)
            std::abort();
    }
}

void read_capabilities(std::uint8_t const* data, std::size_t size)
{
    // GDBus hands over a reply checked against "(as)", from bytes the
    // service wrote.
    GBytes* bytes = g_bytes_new(data, size);
    GVariant* reply = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("(as)"), bytes, FALSE));
    (void)capabilities_include_body_markup(reply);
    g_variant_unref(reply);
    g_bytes_unref(bytes);
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    read_page_records(text);
    read_date(text);
    read_capabilities(data, size);
    return 0;
}
