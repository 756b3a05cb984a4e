/*
 * Finds the user's home and data directories from a snapshot of the environment and the password
 * database. The lookups read only that snapshot, and a value that is not an absolute path falls
 * through to the next source.
 */
#include "runtime/user_dirs.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace tovix {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute(std::optional<std::string> const& value)
{
    // The XDG rules ignore relative paths.
    if (!value || !value->starts_with('/'))
        return std::nullopt;
    return fs::path(*value);
}

}

HomeSources HomeSources::from_environment()
{
    HomeSources sources;
    if (char const* value = std::getenv("XDG_DATA_HOME"))
        sources.xdg_data_home = value;
    if (char const* value = std::getenv("HOME"))
        sources.home = value;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no fixed limit; 16384 bytes are used then.
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry {};
    passwd* found = nullptr;
    // The call also returns 0 when the user has no entry, which only a null found reveals. pw_dir
    // points into the buffer, so it is used before the buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        sources.passwd_home = found->pw_dir;
    return sources;
}

std::optional<fs::path> home_dir(HomeSources const& sources)
{
    if (auto home = absolute(sources.home))
        return home;
    return absolute(sources.passwd_home);
}

std::optional<fs::path> user_data_dir(HomeSources const& sources)
{
    if (auto data = absolute(sources.xdg_data_home))
        return data;
    auto home = home_dir(sources);
    if (!home)
        return std::nullopt;
    return *home / ".local/share";
}

}
