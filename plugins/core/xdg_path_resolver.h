#pragma once

// The application's folders after the XDG base-directory rules, for wiring
// the plugins before (or without) the framework's own path service:
// $XDG_CONFIG_HOME, $XDG_DATA_HOME and $XDG_CACHE_HOME (else their defaults
// under the home folder) joined with the application identifier; the log
// folder "logs" in the data folder; the local data folder is the data folder;
// downloads and documents from the user's special folders.

#include "plugins/core/base_directory.h"

#include <functional>
#include <optional>
#include <string>

namespace tovix::plugins {

class XdgPathResolver final : public PathResolver {
public:
    using Environment = std::function<std::optional<std::string>(char const*)>;
    // Reads the process environment unless told otherwise.
    explicit XdgPathResolver(std::string identifier, Environment environment = {});

    Result<std::filesystem::path> resolve(BaseDirectory) const override;

private:
    Result<std::filesystem::path> base(char const* variable, char const* fallback) const;

    std::string m_identifier;
    Environment m_environment;
};

}
