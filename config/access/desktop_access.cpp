/*
 * Builds the page's permissions as one ordered list and resolves it into the lookup table. Small
 * helpers make a single permission, group functions return sets of them, and desktop_access_table
 * appends these sets before wrapping the list in a capability for the main window; the media host
 * follows in a second capability with the same target. Scopes take two routes: an entry without
 * commands widens its plugin's global scope, while an entry with commands keeps its scope for
 * calls let through by that grant. The choice of helper therefore decides how far a path or
 * address reaches.
 */
#include "config/access/desktop_access.h"

#include <initializer_list>

namespace tovix::access {

namespace {

using Commands = std::vector<std::string>;

ScopeValue path(char const* pattern)
{
    // The doubled braces matter: nlohmann reads a list of pairs that start with a string as an
    // object, here {"path": pattern}. With single braces the result would be a two-element array,
    // which PathScope::create skips because it is not an object.
    return ScopeValue { { "path", pattern } };
}

ScopeValue url(std::string pattern)
{
    return ScopeValue { { "url", std::move(pattern) } };
}

std::vector<ScopeValue> paths(std::initializer_list<char const*> patterns)
{
    std::vector<ScopeValue> out;
    for (auto const* pattern : patterns)
        out.push_back(path(pattern));
    return out;
}

// Leaving out scope_allow gives an empty ScopeRecord, so the grant carries no command scope and
// its calls see just the plugin's global scope.
ResolvedPermission allow(std::string plugin, Commands commands, std::vector<ScopeValue> scope_allow = {})
{
    // The values are positional: allowed commands come before denied ones, and both are string
    // vectors. Swapping those two fields in ResolvedPermission would still compile here and turn
    // each grant into a denial.
    return { std::move(plugin), std::move(commands), {}, { std::move(scope_allow), {} } };
}

// The empty command list is what makes this entry global: its values apply to the plugin's calls
// whichever grant let them through.
ResolvedPermission global_scope(std::string plugin, std::vector<ScopeValue> allow_values, std::vector<ScopeValue> deny_values = {})
{
    return { std::move(plugin), {}, {}, { std::move(allow_values), std::move(deny_values) } };
}

// Every permission of a set gets the entry's extra scope in front of its own.
void add_with_extra(std::vector<ResolvedPermission>& out, std::vector<ResolvedPermission> set, std::vector<ScopeValue> const& extra)
{
    // The set is taken by value so its entries can be moved out, while extra is copied into each
    // one. Entries without commands receive it too, which puts the extra values into the plugin's
    // global scope as well.
    for (auto& permission : set) {
        permission.scope.allow.insert(permission.scope.allow.begin(), extra.begin(), extra.end());
        out.push_back(std::move(permission));
    }
}

// These lists are built by dynamic initialisation, so desktop_access_table must not run from
// another source file's static initialiser, where they could still be empty. The read and write
// lists each serve both the app-level and the cache grants, so a command added here gains both.
Commands const s_fs_read = { "read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
    "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch", "unwatch" };
Commands const s_fs_write = { "mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write",
    "write_file", "write_text_file" };
// Cancelling and body reading are separate commands, so http_default must grant them beside
// "fetch" for a request to be carried through.
Commands const s_http = { "fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body" };

// None of these entries has a scope; they grant commands and nothing else. Names such as "new"
// recur under several plugins and are kept apart by the plugin name.
std::vector<ResolvedPermission> core_default()
{
    return {
        allow("path", { "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory" }),
        allow("event", { "emit", "emit_to", "listen", "unlisten" }),
        allow("window", { "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                            "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                            "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                            "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                            "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                            "title" }),
        allow("webview", { "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size" }),
        allow("app", { "version", "name", "framework_version", "identifier", "bundle_type", "supports_multiple_windows",
                         "register_listener", "remove_listener" }),
        allow("image", { "new", "from_bytes", "from_path", "rgba", "size" }),
        allow("resources", { "close" }),
        allow("menu", { "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                          "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                          "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
                          "is_checked", "set_checked", "set_icon" }),
        allow("tray", { "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
                          "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                          "set_show_menu_on_left_click" }),
    };
}

std::vector<ResolvedPermission> fs_default()
{
    return {
        allow("fs", { "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "exists" }),
        global_scope("fs", paths({ "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG" })),
        global_scope("fs", paths({ "$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA", "$APPLOCALDATA/**",
                               "$APPCACHE", "$APPCACHE/**", "$APPLOG", "$APPLOG/**" })),
        // The web engine's own storage in the local data directory.
        global_scope("fs", {}, paths({ "$APPLOCALDATA/CacheStorage/**", "$APPLOCALDATA/cookies", "$APPLOCALDATA/hsts-storage.sqlite",
                                   "$APPLOCALDATA/serviceworkers/**", "$APPLOCALDATA/WebKitCache/**", "$APPLOCALDATA/databases/**",
                                   "$APPLOCALDATA/localstorage/**", "$APPLOCALDATA/mediakeys/**", "$APPLOCALDATA/storage/**" })),
    };
}

std::vector<ResolvedPermission> fs_app_level(Commands commands)
{
    return {
        allow("fs", std::move(commands)),
        global_scope("fs", paths({ "$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA", "$APPLOCALDATA/*",
                               "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*" })),
    };
}

std::vector<ResolvedPermission> fs_appcache_recursive(Commands commands)
{
    return {
        allow("fs", std::move(commands)),
        global_scope("fs", paths({ "$APPCACHE", "$APPCACHE/**" })),
    };
}

// Gives each command a permission of its own, so each carries its own copy of extra as a command
// scope. No global http scope is added here, so the reachable addresses come from extra alone;
// with an empty extra the commands would be granted but HttpScope would find no allowed pattern
// and refuse each URL.
std::vector<ResolvedPermission> http_default(std::vector<ScopeValue> const& extra)
{
    std::vector<ResolvedPermission> out;
    std::vector<ResolvedPermission> set;
    for (auto const& command : s_http)
        set.push_back(allow("http", { command }));
    add_with_extra(out, std::move(set), extra);
    return out;
}

void append(std::vector<ResolvedPermission>& out, std::vector<ResolvedPermission> more)
{
    for (auto& permission : more)
        out.push_back(std::move(permission));
}

// Grants without scopes, for plugins whose calls are not limited by path or address here.
std::vector<ResolvedPermission> one_per_command(std::string const& plugin, Commands const& commands)
{
    std::vector<ResolvedPermission> out;
    for (auto const& command : commands)
        out.push_back(allow(plugin, { command }));
    return out;
}

Commands const s_hotswap_default = { "hotswap_check", "hotswap_apply", "hotswap_download", "hotswap_activate", "hotswap_rollback",
    "hotswap_current_version", "hotswap_notify_ready", "hotswap_configure", "hotswap_get_config" };
Commands const s_notification_default = { "is_permission_granted", "request_permission", "notify", "register_action_types",
    "register_listener", "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch",
    "list_channels", "delete_channel", "create_channel", "permission_state" };

}

AccessTable desktop_access_table(ScopeHosts const& hosts)
{
    std::vector<ResolvedPermission> p;
    append(p, core_default());
    // Not part of the core defaults, hence a grant of its own.
    p.push_back(allow("window", { "set_content_protected" }));
    // The opener's default: its two commands and the kinds of address it may open.
    p.push_back(allow("opener", { "open_url" }));
    p.push_back(allow("opener", { "reveal_item_in_dir" }));
    // Global, so both opener commands see these four patterns. The next entry names a command, so
    // its addresses, "geo:*" among them, are seen by open_url calls alone.
    p.push_back(global_scope("opener", { url("mailto:*"), url("tel:*"), url("http://*"), url("https://*") }));
    p.push_back(allow("opener", { "open_url" }, { url("geo:*"), url(hosts.maps_origin + "/maps/*"),
                                                    url(hosts.image_search_origin + "/uploadbyurl*"),
                                                    url(hosts.second_image_search_origin + "/images/search*") }));
    append(p, fs_default());
    // The updater's bundle store lies inside the data directory, but the page
    // must never write there: its files are served later without their
    // signature being checked again.
    p.push_back(global_scope("fs", {}, paths({ "$APPDATA/hotswap", "$APPDATA/hotswap/**" })));
    auto const preferences = paths({ "$APPDATA/preferences.json" });
    p.push_back(allow("fs", { "exists" }, preferences));
    // The set holds two entries and both get the preferences path: the command entry, which had no
    // scope, now stores one, and the global entry lists that path before its ten directory
    // patterns.
    add_with_extra(p, fs_app_level(s_fs_read), preferences);
    add_with_extra(p, fs_app_level(s_fs_write), preferences);
    std::vector<ScopeValue> http_sites { url(hosts.music_accounts_origin + "/*"), url(hosts.music_api_origin + "/*") };
    for (auto const& base : hosts.outside_http_bases)
        http_sites.push_back(url(base + "/*"));
    append(p, http_default(http_sites));
    append(p, fs_appcache_recursive(s_fs_read));
    append(p, fs_appcache_recursive(s_fs_write));
    append(p, one_per_command("sql", { "close", "load", "select", "execute", "close", "load", "select" }));
    append(p, one_per_command("os", { "arch", "exe_extension", "family", "locale", "os_type", "platform", "version" }));
    append(p, one_per_command("notification", s_notification_default));
    append(p, one_per_command("dialog", { "open", "save" }));
    append(p, one_per_command("geolocation", { "check_permissions", "get_current_position", "request_permissions" }));
    append(p, one_per_command("hotswap", s_hotswap_default));
    p.push_back(allow("fs", { "mkdir" }, paths({ "$DOWNLOAD/Tovix" })));
    p.push_back(allow("fs", { "write_file", "open", "write" }, paths({ "$DOWNLOAD/Tovix/**" })));
    append(p, one_per_command("hotswap", s_hotswap_default));

    // Positional again: the window patterns, no webview patterns, local calls allowed, and no
    // remote URL patterns, so no grant is made to an outside page.
    CapabilityTarget main_window { { s_main_window }, {}, true, {} };
    std::vector<AccessTable::Capability> capabilities;
    // The list is moved away here, so further permissions must be appended before this point. The
    // target is copied, since the media capability uses it again.
    capabilities.push_back({ main_window, std::move(p) });
    // The media host, from a capability of its own.
    capabilities.push_back({ main_window, http_default({ url(hosts.media_origin + "/*") }) });
    // Command scopes are numbered in list order, so inserting a scoped entry shifts the numbers
    // after it; nothing should rely on a fixed number.
    return AccessTable::resolve(capabilities);
}

}
