#pragma once

// Judges the URLs of the HTTP plugin's requests against patterns
// "https://host[:port]/path-glob": scheme, host (without case) and port must
// equal a pattern's and the path must match its glob ("*" matches anything).
// URLs with user information are refused.

#include <string>
#include <string_view>
#include <vector>

#include "config/access/access_table.h"
#include "runtime/result.h"

namespace tovix::access {

class HttpScope {
public:
    static HttpScope create(CallScopes const& scopes);

    bool allows(std::string_view url) const;
    // "url not allowed on the configured scope: " and the URL.
    [[nodiscard]] Result<void, std::string> check(std::string_view url) const;
    static std::string refusal_text(std::string_view url);

    struct Pattern {
        std::string scheme;
        std::string host;
        int port { -1 };
        std::string path;
    };

private:
    std::vector<Pattern> m_allow;
    std::vector<Pattern> m_deny;
};

}
