#pragma once

// The directories the page names by variable ("$APPDATA") or by base-directory
// name ("AppData"), and the resolver that finds them on this machine. The
// application framework provides the real resolver; tests use fixed folders.

#include "config/access/path_scope.h"
#include "runtime/result.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string_view>

namespace tovix::plugins {

enum class BaseDirectory {
    AppConfig,
    AppData,
    AppLocalData,
    AppCache,
    AppLog,
    Download,
    Document,
    Home,
    Temp,
};

// "AppData" and the other names the page sends as `baseDir` / `directory`.
std::optional<BaseDirectory> base_directory_from_name(std::string_view name);
// "$APPDATA" and the other variables that begin scope patterns.
std::optional<BaseDirectory> base_directory_from_variable(std::string_view variable);

class PathResolver {
public:
    virtual ~PathResolver() = default;
    [[nodiscard]] virtual Result<std::filesystem::path> resolve(BaseDirectory) const = 0;
};

// A resolver over a fixed table, for tests and for adapters that already
// know every folder.
class FixedPathResolver final : public PathResolver {
public:
    explicit FixedPathResolver(std::map<BaseDirectory, std::filesystem::path> folders)
        : m_folders(std::move(folders))
    {
    }
    Result<std::filesystem::path> resolve(BaseDirectory) const override;

private:
    std::map<BaseDirectory, std::filesystem::path> m_folders;
};

// What the scope patterns' variables stand for on this machine: the
// resolver's absolute folders, normalised; folders it cannot name match nothing.
access::BaseDirectories scope_directories(PathResolver const& paths);

}
