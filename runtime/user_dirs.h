#pragma once

// The one rule for a user's home and data folders, shared by the
// application's folders and the updater's store, which the page's file
// access keeps out of by name: both must name the same folder.

#include <filesystem>
#include <optional>
#include <string>

namespace tovix {

// Where the folders may come from, in order of preference. Tests give
// their own; the program reads the process's.
struct HomeSources {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::optional<std::string> passwd_home;

    // Reads XDG_DATA_HOME, HOME and the password database entry of the user.
    static HomeSources from_environment();
};

// HOME when absolute, else the password database's entry when absolute. A
// relative or empty value names no folder, so nothing is ever put in a
// folder that depends on where the program was started.
std::optional<std::filesystem::path> home_dir(HomeSources const&);

// XDG_DATA_HOME when absolute, else the home + ".local/share".
std::optional<std::filesystem::path> user_data_dir(HomeSources const&);

}
