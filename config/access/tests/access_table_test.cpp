/*
 * Pins down what the desktop's access table grants. The expected plugin commands are spelled out
 * by hand and compared with the table as a whole set, then command by command, so a grant that is
 * added or lost fails a test until the list here is changed too. Further tests cover names that
 * must be refused, application commands, which take a different route from plugin commands, and
 * the scopes reached through a command's grants. They share the one table from
 * test_access_table(), built on first use and only read, so the order of the tests does not
 * matter.
 */
#include <gtest/gtest.h>

#include <set>

#include "config/access/desktop_access.h"
#include "config/access/tests/test_access_table.h"

using namespace tovix::access;
using tovix::access::test::test_access_table;

namespace {

// Builds the full names that the table uses by joining plugin and command, so "fs" and "stat" give
// "plugin:fs|stat". The short names alone would not do, since several plugins have a command of
// the same name, such as "new" in image, menu and tray.
std::set<std::string> expected_commands()
{
    // A command belongs here only if the main window may call it. Granting a new command in the
    // table means adding it under its plugin, or the set comparison in the first test fails.
    std::map<std::string, std::vector<std::string>> by_plugin = {
        { "app", { "bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows", "version", "framework_version" } },
        { "dialog", { "open", "save" } },
        { "event", { "emit", "emit_to", "listen", "unlisten" } },
        { "fs", { "read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
                    "seek", "stat", "lstat", "fstat", "exists", "watch", "unwatch", "mkdir", "create", "copy_file", "remove",
                    "rename", "truncate", "ftruncate", "write", "write_file", "write_text_file" } },
        { "geolocation", { "check_permissions", "get_current_position", "request_permissions" } },
        { "hotswap", { "hotswap_activate", "hotswap_apply", "hotswap_check", "hotswap_configure", "hotswap_current_version",
                         "hotswap_download", "hotswap_get_config", "hotswap_notify_ready", "hotswap_rollback" } },
        { "http", { "fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send" } },
        { "image", { "from_bytes", "from_path", "new", "rgba", "size" } },
        { "menu", { "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
                      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                      "set_text", "text" } },
        { "notification", { "batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
                              "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
                              "register_listener", "remove_active", "request_permission", "show" } },
        { "opener", { "open_url", "reveal_item_in_dir" } },
        { "os", { "arch", "exe_extension", "family", "locale", "os_type", "platform", "version" } },
        { "path", { "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory" } },
        { "resources", { "close" } },
        { "sql", { "close", "execute", "load", "select" } },
        { "tray", { "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
                      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible" } },
        { "webview", { "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size" } },
        { "window", { "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
                        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_content_protected", "theme",
                        "title" } },
    };
    std::set<std::string> out;
    for (auto const& [plugin, commands] : by_plugin) {
        for (auto const& command : commands)
            out.insert("plugin:" + plugin + "|" + command);
    }
    return out;
}

}

// Works in both directions: the set comparison catches commands that are missing or surplus in the
// table's own listing, and the loop shows that check() agrees with that listing for a real call.
TEST(AccessTable, GrantsExactlyThePluginCommandsToTheMainWindow)
{
    auto expected = expected_commands();
    auto allowed = test_access_table().allowed_commands();
    // Copied into a set because order and repeats do not count here, only which commands are
    // present.
    EXPECT_EQ(std::set<std::string>(allowed.begin(), allowed.end()), expected);
    for (auto const& command : expected) {
        // A granted plugin command returns the grants that admitted it, and these are what
        // scopes() later needs. An empty list would mean that the command passed without a grant,
        // which is right for application commands but not for these.
        auto grants = test_access_table().check(command, "main", "main", CallOrigin::local());
        // Stops the test on a refusal, because the next line reads through the result and has no
        // value to read then.
        ASSERT_TRUE(grants.has_value()) << command;
        EXPECT_FALSE(grants->empty()) << command;
        // Only the window "main", and only the program's own pages.
        EXPECT_EQ(test_access_table().check(command, "settings", "settings", CallOrigin::local()).error(),
            "Command " + command + " not allowed by ACL");
        // The same window is refused once its page comes from an outside origin, so the window's
        // name alone does not carry the grant.
        EXPECT_EQ(test_access_table().check(command, "main", "main", CallOrigin::remote("https://evil.test/")).error(),
            "Command " + command + " not allowed by ACL");
    }
}

// Shows that a name is matched exactly and as a whole. Besides plain ungranted commands, the list
// has "size", which is granted to image but not to fs, names cut off before or after the "|", a
// capital letter in "Notify", a trailing space after "read_file", and "core:window" where only
// "window" is granted.
TEST(AccessTable, RefusedCommands)
{
    for (auto command : { "plugin:window|close", "plugin:window|set_title", "plugin:window|hide", "plugin:window|start_dragging",
             "plugin:geolocation|watch_position", "plugin:geolocation|clear_watch", "plugin:opener|open_path",
             "plugin:os|hostname", "plugin:dialog|message", "plugin:fs|size", "plugin:push|register", "plugin:fs",
             "plugin:fs|", "plugin:", "plugin:notification|Notify", "plugin:fs|read_file ", "plugin:core:window|title" }) {
        auto result = test_access_table().check(command, "main", "main", CallOrigin::local());
        ASSERT_FALSE(result.has_value()) << command;
        // The refusal repeats the name just as it was sent, trailing space included, and has the
        // same wording for malformed names as for ungranted ones.
        EXPECT_EQ(result.error(), std::string("Command ") + command + " not allowed by ACL");
    }
}

// A name without the "plugin:" prefix is let through for the program's own pages with an empty
// list of grants, since no grant was consulted. From an outside page the same name is refused with
// the usual text.
TEST(AccessTable, ApplicationCommandsAreCheckedOnlyFromOutsidePages)
{
    auto local = test_access_table().check("get_server_config", "main", "main", CallOrigin::local());
    ASSERT_TRUE(local.has_value());
    EXPECT_TRUE(local->empty());
    EXPECT_EQ(test_access_table().check("get_server_config", "main", "main", CallOrigin::remote("https://evil.test/")).error(),
        "Command get_server_config not allowed by ACL");
}

TEST(AccessTable, ScopesFollowTheGrants)
{
    // Takes the route of a real call: check() yields the grants, and scopes() turns them into the
    // records that apply to the plugin.
    auto scopes_of = [](std::string const& plugin, std::string const& command) {
        auto grants = MUST(test_access_table().check("plugin:" + plugin + "|" + command, "main", "main", CallOrigin::local()));
        return test_access_table().scopes(plugin, grants);
    };
    // Flattens the command scopes into plain strings. Only the first field's value of an entry is
    // taken and its key ignored, so "path" and "url" entries read alike. The global scope is left
    // out, and the set hides order and repeats.
    auto allow_values = [](CallScopes const& scopes) {
        std::set<std::string> out;
        for (auto const& record : scopes.commands) {
            for (auto const& value : record.allow)
                out.insert(value.begin().value().get<std::string>());
        }
        return out;
    };
    EXPECT_EQ(allow_values(scopes_of("fs", "mkdir")), (std::set<std::string> { "$APPDATA/preferences.json", "$DOWNLOAD/Tovix" }));
    EXPECT_EQ(allow_values(scopes_of("fs", "write_file")), (std::set<std::string> { "$APPDATA/preferences.json", "$DOWNLOAD/Tovix/**" }));
    EXPECT_EQ(allow_values(scopes_of("fs", "read_file")), (std::set<std::string> { "$APPDATA/preferences.json" }));
    EXPECT_EQ(allow_values(scopes_of("http", "fetch")),
        (std::set<std::string> { "https://accounts.music.test/*", "https://api.music.test/*", "https://media.test/*", "https://geo.test/*",
            "https://127.0.0.1:8443/_outside/ip/*" }));
    EXPECT_EQ(allow_values(scopes_of("opener", "open_url")),
        (std::set<std::string> { "geo:*", "https://maps.test/maps/*", "https://images.test/uploadbyurl*", "https://search.test/images/search*" }));
    // A command can be granted without bringing allow values of its own.
    EXPECT_TRUE(allow_values(scopes_of("notification", "notify")).empty());

    // The global scope belongs to the plugin rather than to a command. It comes back as a pointer,
    // which is null for a plugin that has none, as http shows below.
    auto const* fs = test_access_table().global_scope("fs");
    ASSERT_NE(fs, nullptr);
    // The Part's 41 allow values and 9 deny values, plus the updater store denied to the page.
    EXPECT_EQ(fs->allow.size(), 41u);
    // The store's entry is expected last, so it has to be appended after the other deny values.
    EXPECT_EQ(fs->deny.back(), (ScopeValue { { "path", "$APPDATA/hotswap/**" } }));
    EXPECT_EQ(test_access_table().global_scope("http"), nullptr);
    // Command scopes are numbered from 1 in the order the grants resolve.
    EXPECT_EQ(test_access_table().command_scope(1)->allow.front(), (ScopeValue { { "url", "geo:*" } }));
    // These numbers are positions, so a new scoped grant placed earlier shifts the later ones and
    // the numbers here must follow.
    EXPECT_EQ(test_access_table().command_scope(10)->allow.front(), (ScopeValue { { "path", "$DOWNLOAD/Tovix" } }));
    EXPECT_EQ(test_access_table().command_scope(16)->allow.front(), (ScopeValue { { "url", "https://media.test/*" } }));
    // One past the last scope gives null, which fixes the count at 16.
    EXPECT_EQ(test_access_table().command_scope(17), nullptr);
}
