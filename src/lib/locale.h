#pragma once

// The page's language reduced to the two tags the service expects, and the
// application version reduced to the client identity's version and build.

#include <optional>
#include <string>
#include <string_view>

namespace tovix {

struct ApiLocale {
    std::string locale_tag;   // "pt_BR": language and region, sent as l-locale
    std::string language_tag; // "pt-BR", "sr-Cyrl-RS": sent as accept-language

    bool operator==(ApiLocale const&) const = default;
};

// No result when the text has no usable language (2 or 3 ASCII letters first).
std::optional<ApiLocale> normalize_locale(std::string_view text);

struct AppVersion {
    std::string version;
    std::string build;

    bool operator==(AppVersion const&) const = default;
};

// "1.0.6-7" -> {"1.0.6", "7"}; a build that is not all digits becomes "0".
AppVersion split_app_version(std::string_view text);

}
