/*
 * Runs one PagePlugins object through a written list of plugin and command names and sorts the
 * answers into two groups. The small structs at the top implement the interfaces its constructor
 * takes and reach no desktop, window or position service. The single test looks each plugin up by
 * name, sends the commands through call() with empty arguments, and compares error texts with the
 * exact not-found wording.
 */
#include "plugins/page_plugins.h"
#include "plugins/tests/test_support.h"

#include <gmock/gmock.h>

using namespace tovix::plugins;
using namespace tovix::plugins::testing;

namespace {

struct NullSink final : EventSink {
    void emit(std::string const&, Json const&, std::string const&) override { }
};
struct StillWindow final : WindowState {
    bool is_focused() const override { return true; }
    bool is_visible() const override { return true; }
    std::string title() const override { return "Tovix"; }
};
struct NoDesktop final : Desktop {
    tovix::Result<void> open_uri(std::string const&) override { return {}; }
    tovix::Result<void> show_items(std::vector<std::string> const&) override { return {}; }
};
// Fails each lookup with its own message, which still counts as served below because it is not the
// not-found text.
struct NoPositions final : PositionSource {
    tovix::Result<Position> locate(PositionRequest const&) const override { return tovix::fail(tovix::Error::failed("position unavailable: none")); }
};
// Calls done inside show() with an empty list, so no dialog waits for a user.
struct CancelledDialogs final : FileDialogs {
    void show(FileDialogRequest, Done done) override { done(std::vector<std::string> {}); }
};

// Every command the access table grants the page for these plugins either is
// served (it answers, or refuses its empty arguments) or answers "Command X
// not found"; nothing else happens to a granted name.
TEST(PagePlugins, GrantedCommandsAreServedOrAnswerNotFound)
{
    // Locals are destroyed in reverse order, so this folder is removed only after plugins,
    // declared below it, is gone.
    TempDir root;
    FixedPathResolver paths { { { BaseDirectory::AppData, root.path() / "data" } } };
    NullSink sink;
    StillWindow window;
    NoDesktop desktop;
    CancelledDialogs dialogs;
    NoPositions positions;
    PagePlugins plugins({ { "Tovix", "com.tovix", "1.0.6", "0.1.0", {} } },
        paths, sink, window, desktop, dialogs, positions);

    // A command in served must give some answer other than not-found; one in not_built must give
    // exactly that text.
    struct Granted {
        char const* plugin;
        std::vector<std::string> served;
        std::vector<std::string> not_built;
    };
    // Typed out by hand and not read from the access table, so a command newly granted there is
    // checked only once it is added here.
    std::vector<Granted> granted {
        { "app", { "bundle_type", "identifier", "name", "supports_multiple_windows", "version", "framework_version" }, { "register_listener", "remove_listener" } },
        { "dialog", { "open", "save" }, {} },
        { "event", { "emit", "emit_to", "listen", "unlisten" }, {} },
        { "fs", { "read_dir", "read_file", "read", "open", "read_text_file", "stat", "lstat", "exists", "mkdir", "remove", "rename", "write", "write_file", "write_text_file" },
            { "read_text_file_lines", "read_text_file_lines_next", "seek", "fstat", "watch", "unwatch", "create", "copy_file", "truncate", "ftruncate" } },
        { "geolocation", { "check_permissions", "request_permissions", "get_current_position" }, {} },
        { "http", { "fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send" }, {} },
        { "opener", { "open_url", "reveal_item_in_dir" }, {} },
        { "os", { "arch", "exe_extension", "family", "locale", "os_type", "platform", "version" }, {} },
        { "path", { "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory" }, {} },
        { "resources", { "close" }, {} },
        { "sql", { "close", "execute", "load", "select" }, {} },
        { "window", { "is_focused", "is_visible", "title" },
            { "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
                "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_fullscreen", "is_maximizable",
                "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "monitor_from_point", "outer_position", "outer_size",
                "primary_monitor", "scale_factor", "scene_identifier", "set_content_protected", "theme" } },
    };
    for (auto const& entry : granted) {
        auto* plugin = plugins.find(entry.plugin);
        // ASSERT leaves the test on a null plugin, because the loops below dereference the
        // pointer.
        ASSERT_NE(plugin, nullptr) << entry.plugin;
        for (auto const& command : entry.served) {
            auto result = call(*plugin, command);
            // A refusal passes too: get_current_position fails with "position unavailable: none",
            // which differs from the not-found text.
            EXPECT_TRUE(result || result.error().message() != "Command " + command + " not found") << entry.plugin << "|" << command;
        }
        for (auto const& command : entry.not_built)
            EXPECT_EQ(error_of(call(*plugin, command)), "Command " + command + " not found") << entry.plugin << "|" << command;
    }
    // An unknown plugin name gives null from find(), not an error.
    EXPECT_EQ(plugins.find("hotswap"), nullptr);
}

}
