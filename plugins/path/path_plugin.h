#pragma once

// The page's path plugin ("path"): the application's folders and plain path
// arithmetic. Nothing here touches the disk.
//   resolve_directory {directory: "AppData" | "AppCache" | "Download" | ...} -> path
//   join {paths: [...]} -> path; resolve {paths: [...]} -> absolute path
//   normalize, dirname, extname, is_absolute {path}; basename {path, ext?}

#include "plugins/core/base_directory.h"
#include "plugins/core/plugin.h"

namespace tovix::plugins {

class PathPlugin final : public SyncPlugin {
public:
    explicit PathPlugin(PathResolver const& paths)
        : m_paths(paths)
    {
    }
    std::string_view name() const override { return "path"; }

protected:
    CommandResult handle(Call const& call) override;

private:
    PathResolver const& m_paths;
};

}
