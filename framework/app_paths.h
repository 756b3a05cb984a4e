#pragma once

// The per-user folders of the application, named after its identifier, and
// the folder its own resources were installed in.

#include "runtime/result.h"

#include <filesystem>
#include <string>

namespace tovix::framework {

enum class AppDirectory {
    AppConfig,   // $XDG_CONFIG_HOME/<identifier>
    AppData,     // $XDG_DATA_HOME/<identifier>
    AppLocalData,// the same folder as AppData on Linux
    AppCache,    // $XDG_CACHE_HOME/<identifier>
    AppLog,      // AppData/logs
    Download,    // the XDG download folder
    Document,    // the XDG documents folder
    Resource,    // beside the executable, or <prefix>/lib/<binary name> when installed
};

class AppPaths {
public:
    explicit AppPaths(std::string identifier, std::string binary_name = "tovix");

    // Fails when the environment names no such folder (no home, no XDG user dir).
    [[nodiscard]] Result<std::filesystem::path> resolve(AppDirectory) const;
    std::string const& identifier() const { return m_identifier; }

private:
    std::string m_identifier;
    std::string m_binary_name;
};

}
