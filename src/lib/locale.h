#pragma once

// The page's language reduced to the two tags the service expects, and the
// application version reduced to the client identity's version and build.

#include "src/state/api_locale.h"

#include <optional>
#include <string>
#include <string_view>

namespace tovix {


// No result when the text has no usable language (2 or 3 ASCII letters first).
std::optional<ApiLocale> normalize_locale(std::string_view text);

struct AppVersion {
    std::string version;
    std::string build;

    bool operator==(AppVersion const&) const = default;
};

// "1.0.6-7" -> {"1.0.6", "7"}; a build that is not all digits becomes "0".
AppVersion split_app_version(std::string_view text);

// Records the program's version as the service client's identity
// ("tovix1", version, build); only the first call of the process counts.
void parse_app_version(std::string_view version_text);

}
