#pragma once

// The page's opener plugin ("opener"): hands addresses to the desktop.
//   open_url {url} -> null, when the address passes the call's scopes;
//     refused with "Not allowed to open url " and the address otherwise.
//   reveal_item_in_dir {path} or {paths: [...]} -> null: shows existing
//     files in the file manager, each judged by the call's file scopes first
//     (refused with "forbidden path: " and the path), so that a page cannot
//     learn what exists elsewhere.
// Choosing the program (`with`) is refused: the page never picks what runs.

#include "plugins/core/base_directory.h"
#include "plugins/core/plugin.h"

namespace tovix::plugins {

// The desktop side, replaced by recorders in tests.
class Desktop {
public:
    virtual ~Desktop() = default;
    [[nodiscard]] virtual Result<void> open_uri(std::string const& uri) = 0;
    // Absolute paths of existing files or folders.
    [[nodiscard]] virtual Result<void> show_items(std::vector<std::string> const& paths) = 0;
};

// GIO's default handler for each URI scheme, and the file manager over the
// "org.freedesktop.FileManager1" D-Bus interface on the session bus. Blocks
// for the D-Bus round trip: call it off the main thread.
class GioDesktop final : public Desktop {
public:
    Result<void> open_uri(std::string const& uri) override;
    Result<void> show_items(std::vector<std::string> const& paths) override;
};

class OpenerPlugin final : public SyncPlugin {
public:
    OpenerPlugin(Desktop& desktop, PathResolver const& paths)
        : m_desktop(desktop)
        , m_paths(paths)
    {
    }
    std::string_view name() const override { return "opener"; }

protected:
    CommandResult handle(Call const& call) override;

private:
    Desktop& m_desktop;
    PathResolver const& m_paths;
};

}
