#pragma once

// Judges the addresses of the HTTP plugin's requests and of the opener.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/access/access_table.h"
#include "runtime/result.h"

namespace tovix::access {

// HTTP: patterns "https://host[:port]/path-glob". A URL is admitted when its
// scheme, host and port equal a pattern's and its path matches the pattern's
// path (where "*" matches anything). URLs with user information are refused.
class HttpScope {
public:
    static HttpScope create(CallScopes const& scopes);

    bool allows(std::string_view url) const;
    // "url not allowed on the configured scope: " and the URL.
    [[nodiscard]] Result<void, std::string> check(std::string_view url) const;

private:
    struct Pattern {
        std::string scheme;
        std::string host;
        int port { -1 };
        std::string path;
    };
    static std::optional<Pattern> parse_pattern(std::string const&);

    std::vector<Pattern> m_allow;
    std::vector<Pattern> m_deny;
};

// Opener: whole-address globs ("https://*", "mailto:*").
class OpenerScope {
public:
    static OpenerScope create(CallScopes const& scopes);

    bool allows(std::string_view address) const;
    // "Not allowed to open url " and the address.
    [[nodiscard]] Result<void, std::string> check(std::string_view address) const;

private:
    std::vector<std::string> m_allow;
    std::vector<std::string> m_deny;
};

}
