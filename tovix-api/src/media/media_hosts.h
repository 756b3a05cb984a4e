#pragma once

// Which hosts media may come from: the GIF service's hosts (a build
// setting, matched byte for byte) and the service's media origin.

#include "tovix-api/src/stream/parsed_url.h"

#include <string>
#include <string_view>
#include <vector>

namespace tovix::api {

// The hosts of this build's setting.
std::vector<std::string> const& gif_service_hosts();

struct MediaHostRule {
    std::vector<std::string> gif_hosts { gif_service_hosts() };
    // The media origin (already normalised); one that does not parse admits nothing.
    std::string media_base;

    bool is_gif_service_host(std::string_view host) const;
    // https on a GIF host (any port), or exactly the media base's origin
    // (scheme, host and defaulted port). Path, query and user are not looked at.
    bool is_allowed(ParsedUrl const&) const;
};

// The rule of this build: its GIF hosts and media_base_url().
MediaHostRule default_media_host_rule();

}
