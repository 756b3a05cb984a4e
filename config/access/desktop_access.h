#pragma once

// The access table of the Linux desktop program: the plugin commands its
// page may call from the window "main", and the scopes of the file-system,
// HTTP and opener plugins.

#include <string>
#include <vector>

#include "config/access/access_table.h"

namespace tovix::access {

// Build settings: the outside hosts the page may reach, each as an https
// origin without a trailing slash ("https://media.example.com").
struct ScopeHosts {
    std::string media_origin;
    std::string music_accounts_origin;
    std::string music_api_origin;
    std::string maps_origin;
    std::string image_search_origin;        // search by image address ("/uploadbyurl")
    std::string second_image_search_origin; // "/images/search"
    // Bases of the outside services the page asks through the HTTP plugin
    // (place names, the IP location estimate, translation with the member's
    // own keys), each allowed with what follows it.
    std::vector<std::string> outside_http_bases {};
};

// The window label every grant names.
inline constexpr char const* s_main_window = "main";

AccessTable desktop_access_table(ScopeHosts const& hosts);

}
