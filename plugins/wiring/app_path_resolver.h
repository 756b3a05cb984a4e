#pragma once

// The plugins' base directories from the framework's path service, plus the
// two it does not name: the home folder and the temporary folder.

#include "framework/app_paths.h"
#include "plugins/core/base_directory.h"

namespace tovix::plugins {

class AppPathResolver final : public PathResolver {
public:
    explicit AppPathResolver(framework::AppPaths paths)
        : m_paths(std::move(paths))
    {
    }
    Result<std::filesystem::path> resolve(BaseDirectory) const override;

private:
    framework::AppPaths m_paths;
};

}
