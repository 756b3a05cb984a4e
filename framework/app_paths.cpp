/*
 * Works out the folders a program uses under the XDG rules. AppPaths::resolve() picks a helper for
 * the folder asked for and adds the identifier for the program's own ones. Folders are not created
 * and results are not cached, so a changed environment shows at the next call, and a lookup that
 * fails comes back as an error.
 */
#include "framework/app_paths.h"

#include "runtime/user_dirs.h"

#include <cstdlib>
#include <optional>
#include <fstream>

namespace tovix::framework {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> env_path(char const* name)
{
    char const* value = std::getenv(name);
    // The XDG rules ignore relative paths.
    if (!value || !*value || value[0] != '/')
        return std::nullopt;
    return fs::path(value);
}

Result<fs::path> home_directory()
{
    if (auto home = home_dir(HomeSources::from_environment()))
        return *home;
    return fail(Error::not_found("no home directory"));
}

// The home folder is needed only when the variable is unset, empty or relative, so a usable
// variable works even without one.
Result<fs::path> xdg_base(char const* variable, char const* below_home)
{
    if (auto path = env_path(variable))
        return *path;
    return TRY(home_directory()) / below_home;
}

Result<fs::path> data_directory()
{
    if (auto data = user_data_dir(HomeSources::from_environment()))
        return *data;
    return fail(Error::not_found("no home directory"));
}

// A user folder from the environment, else from user-dirs.dirs, whose lines
// read XDG_DOWNLOAD_DIR="$HOME/Downloads".
Result<fs::path> xdg_user_dir(std::string const& key)
{
    if (auto path = env_path(key.c_str()))
        return *path;
    fs::path const home = TRY(home_directory());
    fs::path const config = TRY(xdg_base("XDG_CONFIG_HOME", ".config"));
    std::ifstream file(config / "user-dirs.dirs");
    std::string line;
    std::optional<fs::path> found;
    // Reading goes on after a match, so the last usable line for the key wins.
    while (std::getline(file, line)) {
        if (!line.starts_with(key + "=\""))
            continue;
        // Skips the key, the equals sign and the opening quote; the last quote on the line then
        // ends the value.
        std::string value = line.substr(key.size() + 2);
        auto const quote = value.rfind('"');
        if (quote == std::string::npos)
            continue;
        value.resize(quote);
        if (value.starts_with("$HOME")) {
            std::string rest = value.substr(5);
            // Turns away names that merely begin like the variable, such as "$HOMEDIR/x".
            if (!rest.empty() && rest.front() != '/')
                continue;
            // "$HOME/" alone names the home folder, which the XDG rules treat as unset.
            if (rest.empty() || rest == "/")
                continue;
            // "$HOME/Downloads" leaves "/Downloads". Its slash must go, because joining an
            // absolute path would replace `home` altogether.
            found = home / rest.substr(1);
        } else if (value.starts_with('/')) {
            found = fs::path(value);
        }
    }
    if (!found)
        return fail(Error::not_found(key + " is not set"));
    return *found;
}

Result<fs::path> resource_directory(std::string const& binary_name)
{
    std::error_code error;
    fs::path const exe = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return fail(Error::not_found("cannot find the program's own path: " + error.message()));
    fs::path const directory = exe.parent_path();
    // An installed program keeps its resources in <prefix>/lib/<binary>.
    if (directory.filename() == "bin") {
        // For /usr/bin/demo with the binary name "demo" this is /usr/lib/demo. If that is no
        // folder, the program's own directory is used.
        fs::path const installed = directory.parent_path() / "lib" / binary_name;
        if (fs::is_directory(installed, error))
            return installed;
    }
    return directory;
}

}

AppPaths::AppPaths(std::string identifier, std::string binary_name)
    : m_identifier(std::move(identifier))
    , m_binary_name(std::move(binary_name))
{
}

Result<fs::path> AppPaths::resolve(AppDirectory directory) const
{
    switch (directory) {
    case AppDirectory::AppConfig:
        return TRY(xdg_base("XDG_CONFIG_HOME", ".config")) / m_identifier;
    // Both names lead to the same folder.
    case AppDirectory::AppData:
    case AppDirectory::AppLocalData:
        return TRY(data_directory()) / m_identifier;
    case AppDirectory::AppCache:
        return TRY(xdg_base("XDG_CACHE_HOME", ".cache")) / m_identifier;
    case AppDirectory::AppLog:
        return TRY(data_directory()) / m_identifier / "logs";
    case AppDirectory::Download:
        return xdg_user_dir("XDG_DOWNLOAD_DIR");
    case AppDirectory::Document:
        return xdg_user_dir("XDG_DOCUMENTS_DIR");
    case AppDirectory::Resource:
        return resource_directory(m_binary_name);
    }
    return fail(Error::invalid_argument("unknown directory"));
}

}
