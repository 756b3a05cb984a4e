#pragma once

// Judging file-system paths against path patterns.
//
// A pattern is a base-directory variable ("$APPDATA") optionally followed by
// "/" and a glob: "*" matches any run of characters within one component,
// "?" one character, "**" any number of whole components. "$APPDATA/**"
// names everything beneath the directory but not the directory itself.
//
// Paths are judged in normal form: a path holding a NUL or a ".." component
// is refused before any matching, so no pattern can be escaped by climbing.

#include "plugins/core/base_directory.h"
#include "plugins/scope/scope.h"

#include <filesystem>
#include <optional>

namespace tovix::plugins {

// Joins `path` to `base` (when given) and checks it is a clean absolute path.
// The error text is "forbidden path: " and the path.
[[nodiscard]] Result<std::filesystem::path> resolve_page_path(std::string const& path, std::optional<BaseDirectory> base, PathResolver const& paths);

// Whether `path` (absolute, normal form) matches `pattern`.
bool path_matches(std::filesystem::path const& path, std::string_view pattern, PathResolver const& paths);

// Deny entries first, then allow entries; the error text is "forbidden path: " and the path.
[[nodiscard]] Result<void> judge_path(std::filesystem::path const& path, Scope const& scope, PathResolver const& paths);

Error forbidden_path(std::string_view path);

// The file-system scopes of the desktop program: the application's own
// directories, "$DOWNLOAD/Tovix" for exports, and the web engine's storage
// and the front-end updater's store denied.
PluginScopes desktop_fs_scopes();

}
