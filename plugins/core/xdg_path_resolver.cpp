/*
 * Turns a base directory name into a folder path. Configuration, data and cache folders go through
 * base(), which reads an XDG variable and falls back to a folder under HOME, and the identifier is
 * then appended. Downloads and documents come from GLib, which reads the user's own settings and
 * not m_environment. Nothing is created or checked for existence here.
 */
#include "plugins/core/xdg_path_resolver.h"

#include <glib.h>

#include <cstdlib>

namespace tovix::plugins {

XdgPathResolver::XdgPathResolver(std::string identifier, Environment environment)
    : m_identifier(std::move(identifier))
    , m_environment(std::move(environment))
{
    // An empty function would throw when called, so the process environment takes its place.
    if (!m_environment) {
        m_environment = [](char const* name) -> std::optional<std::string> {
            if (char const* value = std::getenv(name))
                return std::string(value);
            return std::nullopt;
        };
    }
}

// With HOME=/home/u, an XDG_CONFIG_HOME of "/cfg" gives /cfg, while an unset, empty or relative
// one gives /home/u/.config.
Result<std::filesystem::path> XdgPathResolver::base(char const* variable, char const* fallback) const
{
    // Relative values are invalid by the XDG rules and ignored.
    if (auto value = m_environment(variable); value && !value->empty() && value->front() == '/')
        return std::filesystem::path(*value);
    auto home = m_environment("HOME");
    if (!home || home->empty() || home->front() != '/')
        return fail(Error::not_found("no home folder"));
    return std::filesystem::path(*home) / fallback;
}

Result<std::filesystem::path> XdgPathResolver::resolve(BaseDirectory directory) const
{
    auto special = [](GUserDirectory which) -> Result<std::filesystem::path> {
        // GLib owns the returned string and gives null when the folder is not set up, so it is
        // copied into a path.
        if (char const* folder = g_get_user_special_dir(which))
            return std::filesystem::path(folder);
        return fail(Error::not_found("no such folder"));
    };
    switch (directory) {
    case BaseDirectory::AppConfig:
        return TRY(base("XDG_CONFIG_HOME", ".config")) / m_identifier;
    case BaseDirectory::AppData:
    case BaseDirectory::AppLocalData:
        return TRY(base("XDG_DATA_HOME", ".local/share")) / m_identifier;
    case BaseDirectory::AppLog:
        return TRY(base("XDG_DATA_HOME", ".local/share")) / m_identifier / "logs";
    case BaseDirectory::AppCache:
        return TRY(base("XDG_CACHE_HOME", ".cache")) / m_identifier;
    case BaseDirectory::Download:
        return special(G_USER_DIRECTORY_DOWNLOAD);
    case BaseDirectory::Document:
        return special(G_USER_DIRECTORY_DOCUMENTS);
    case BaseDirectory::Home: {
        auto home = m_environment("HOME");
        if (!home || home->empty())
            return fail(Error::not_found("no home folder"));
        return std::filesystem::path(*home);
    }
    case BaseDirectory::Temp:
        return std::filesystem::path(g_get_tmp_dir());
    }
    return fail(Error::not_found("no such folder"));
}

}
