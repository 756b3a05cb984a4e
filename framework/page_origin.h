#pragma once

// Whether a page's address is one of the program's own pages, decided the
// same way wherever it matters (events, commands, permissions).

#include <string_view>

namespace tovix::framework {

// `origin` is the scheme and authority the front end is served from
// ("tovix://localhost"); the address must start with it and its authority
// must end there, so "tovix://localhost.evil" or "tovix://localhost:1" is not.
inline bool is_within_origin(std::string_view uri, std::string_view origin)
{
    if (origin.empty() || !uri.starts_with(origin))
        return false;
    auto rest = uri.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}
