#pragma once

// Whether a page's address is one of the program's own pages, decided the
// same way wherever it matters (events, commands, permissions).

#include <string>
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

// The scheme of an address in lower case; empty when it names none.
inline std::string scheme_of(std::string_view uri)
{
    auto const colon = uri.find(':');
    if (colon == std::string_view::npos)
        return {};
    std::string scheme;
    for (char c : uri.substr(0, colon))
        scheme += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return scheme;
}

// Where an address a window's page asks for belongs.
enum class AddressPlace {
    // The program's own pages, and addresses that are no page of anyone
    // (about:blank, about:srcdoc, data: and blob: contents): shown in the view.
    InView,
    // A page elsewhere that the web engine can show: a frame of the page may
    // show it, the top frame may not.
    WebElsewhere,
    // Anything else (mailto:, tel:, file: ...): never shown in the view.
    Elsewhere,
};

// `served` tells whether the view's web context serves a custom scheme.
template<typename Served>
AddressPlace place_of(std::string_view uri, std::string_view origin, Served const& served)
{
    if (is_within_origin(uri, origin))
        return AddressPlace::InView;
    auto const scheme = scheme_of(uri);
    if (scheme == "about" || scheme == "data" || scheme == "blob")
        return AddressPlace::InView;
    if (scheme == "http" || scheme == "https" || (!scheme.empty() && served(scheme)))
        return AddressPlace::WebElsewhere;
    return AddressPlace::Elsewhere;
}

}
