/*
 * Maps each plugin base directory to the framework's folder of the same name, and finds the home
 * and temporary folders itself.
 */
#include "plugins/wiring/app_path_resolver.h"

#include <glib.h>

namespace tovix::plugins {

Result<std::filesystem::path> AppPathResolver::resolve(BaseDirectory directory) const
{
    using framework::AppDirectory;
    switch (directory) {
    case BaseDirectory::AppConfig:
        return m_paths.resolve(AppDirectory::AppConfig);
    case BaseDirectory::AppData:
        return m_paths.resolve(AppDirectory::AppData);
    case BaseDirectory::AppLocalData:
        return m_paths.resolve(AppDirectory::AppLocalData);
    case BaseDirectory::AppCache:
        return m_paths.resolve(AppDirectory::AppCache);
    case BaseDirectory::AppLog:
        return m_paths.resolve(AppDirectory::AppLog);
    case BaseDirectory::Download:
        return m_paths.resolve(AppDirectory::Download);
    case BaseDirectory::Document:
        return m_paths.resolve(AppDirectory::Document);
    case BaseDirectory::Home: {
        char const* home = g_get_home_dir();
        // An empty home would turn relative paths loose on the working directory, so it counts as
        // unknown.
        if (!home || !*home)
            return fail(Error::not_found("unknown path"));
        return std::filesystem::path(home);
    }
    case BaseDirectory::Temp: {
        std::error_code error;
        // The error_code form reports a missing temporary folder as a value, not as an exception.
        auto temp = std::filesystem::temp_directory_path(error);
        if (error)
            return fail(Error::not_found("unknown path"));
        return temp;
    }
    }
    // Each case above returns, so only a value without a case gets here.
    return fail(Error::not_found("unknown path"));
}

}
