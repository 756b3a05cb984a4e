#pragma once

// Judging addresses against URL patterns.
//
// HTTP patterns have the form "https://host[:port]/path-glob": scheme, host
// and port must be equal (an absent port is the scheme's default) and "*" in
// the path matches any run of characters. Opener patterns are globs over the
// whole address text, "*" matching anything, slashes included.

#include "plugins/scope/scope.h"

#include "runtime/result.h"

#include <string>

namespace tovix::plugins {

bool http_url_matches(std::string_view url, std::string_view pattern);
bool address_matches(std::string_view address, std::string_view pattern);

// "url not allowed on the configured scope: " and the URL.
[[nodiscard]] Result<void> judge_http_url(std::string_view url, Scope const& scope);
// "Not allowed to open url " and the address.
[[nodiscard]] Result<void> judge_address(std::string_view address, Scope const& scope);

// The opener's scopes: mail, telephone, web addresses for every command, and
// for open_url also "geo:" and the map and image-search pages on the given hosts.
PluginScopes desktop_opener_scopes(std::string const& maps_host, std::string const& image_search_host, std::string const& second_image_search_host);

// The HTTP plugin's scopes: every fetch command may reach the given https
// origins (the media host and the music service's two hosts), any path.
PluginScopes desktop_http_scopes(std::vector<std::string> const& origins);

}
