#pragma once

// The page's language as the service expects it: a locale tag and a
// language tag, kept in AppState and copied into every new client.

#include <string>

namespace tovix {

struct ApiLocale {
    std::string locale_tag;   // "pt_BR": language and region, sent as l-locale
    std::string language_tag; // "pt-BR", "sr-Cyrl-RS": sent as accept-language

    bool operator==(ApiLocale const&) const = default;
};

}
