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
    return it->second;
}

}
