/*
 * Maps the page's directory names and variables to enum values, and those to folders. One table
 * serves both lookups, which match exactly and with regard to case, so a new directory needs a row
 * there to be found. scope_directories works with any PathResolver, FixedPathResolver being the
 * one backed by a map.
 */
#include "plugins/core/base_directory.h"

#include <array>
#include <utility>

namespace tovix::plugins {

namespace {

struct Names {
    BaseDirectory directory;
    std::string_view name;
    std::string_view variable;
};

constexpr std::array s_names {
    Names { BaseDirectory::AppConfig, "AppConfig", "$APPCONFIG" },
    Names { BaseDirectory::AppData, "AppData", "$APPDATA" },
    Names { BaseDirectory::AppLocalData, "AppLocalData", "$APPLOCALDATA" },
    Names { BaseDirectory::AppCache, "AppCache", "$APPCACHE" },
    Names { BaseDirectory::AppLog, "AppLog", "$APPLOG" },
    Names { BaseDirectory::Download, "Download", "$DOWNLOAD" },
    Names { BaseDirectory::Document, "Document", "$DOCUMENT" },
    Names { BaseDirectory::Home, "Home", "$HOME" },
    Names { BaseDirectory::Temp, "Temp", "$TEMP" },
};

}

std::optional<BaseDirectory> base_directory_from_name(std::string_view name)
{
    for (auto const& entry : s_names) {
        if (entry.name == name)
            return entry.directory;
    }
    return std::nullopt;
}

std::optional<BaseDirectory> base_directory_from_variable(std::string_view variable)
{
    for (auto const& entry : s_names) {
        if (entry.variable == variable)
            return entry.directory;
    }
    return std::nullopt;
}

Result<std::filesystem::path> FixedPathResolver::resolve(BaseDirectory directory) const
{
    auto it = m_folders.find(directory);
    if (it == m_folders.end())
        return fail(Error::not_found("unknown path"));
    // Returned as stored; the check for an absolute path and the normalising happen in folder_of.
    return it->second;
}

namespace {

std::optional<std::string> folder_of(PathResolver const& paths, BaseDirectory directory)
{
    auto folder = paths.resolve(directory);
    // A relative folder is treated like a failed lookup. The result is tested first because the
    // folder can be read only after a success.
    if (!folder || !folder->is_absolute())
        return std::nullopt;
    // This works on the text alone, without following symbolic links: /a/b/../c becomes /a/c.
    return folder->lexically_normal().string();
}

}

access::BaseDirectories scope_directories(PathResolver const& paths)
{
    return {
        .app_config = folder_of(paths, BaseDirectory::AppConfig),
        .app_data = folder_of(paths, BaseDirectory::AppData),
        .app_local_data = folder_of(paths, BaseDirectory::AppLocalData),
        .app_cache = folder_of(paths, BaseDirectory::AppCache),
        .app_log = folder_of(paths, BaseDirectory::AppLog),
        .download = folder_of(paths, BaseDirectory::Download),
    };
}

}
