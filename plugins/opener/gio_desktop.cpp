/*
 * Hands addresses and file paths to the Linux desktop through GIO, turning each GError into a
 * Result. Addresses go to the default handler; paths become file URIs and travel in one D-Bus call
 * to the file manager.
 */
#include "plugins/opener/opener_plugin.h"

#include <gio/gio.h>

namespace tovix::plugins {

namespace {

// Takes ownership of the error: the message is copied before it is freed, so callers must not use
// the pointer afterwards.
Error from_gerror(std::string_view what, GError* error)
{
    std::string message = std::string(what) + ": " + (error ? error->message : "unknown error");
    g_clear_error(&error);
    return Error::failed(std::move(message));
}

}

Result<void> GioDesktop::open_uri(std::string const& uri)
{
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return fail(from_gerror("failed to open " + uri, error));
    return {};
}

Result<void> GioDesktop::show_items(std::vector<std::string> const& paths)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus)
        return fail(from_gerror("no session bus", error));

    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (auto const& path : paths) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
        if (!uri) {
            g_variant_builder_clear(&uris);
            g_object_unref(bus);
            return fail(from_gerror("not a file path: " + path, error));
        }
        g_variant_builder_add(&uris, "s", uri);
        g_free(uri);
    }
    // Building the arguments uses up the builder, so only the early return above clears it. The
    // wait for a reply is limited to 10 seconds.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
    g_object_unref(bus);
    if (!reply)
        return fail(from_gerror("the file manager did not answer", error));
    g_variant_unref(reply);
    return {};
}

}
