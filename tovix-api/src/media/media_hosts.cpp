/*
 * Decides whether a URL may be fetched as media: the GIF hosts are tried first, then the URL's
 * origin is compared with that of the media base.
 */
#include "tovix-api/src/media/media_hosts.h"

#include "tovix-api/src/client/addresses.h"
#include "tovix/outside_services.h"

#include <algorithm>

namespace tovix::api {

std::vector<std::string> const& gif_service_hosts()
{
    // Read on the first call and kept for the life of the process, so the returned reference stays
    // valid.
    static std::vector<std::string> const hosts = build_settings::outside_services().gif_hosts;
    return hosts;
}

bool MediaHostRule::is_gif_service_host(std::string_view host) const
{
    return std::find(gif_hosts.begin(), gif_hosts.end(), host) != gif_hosts.end();
}

bool MediaHostRule::is_allowed(ParsedUrl const& url) const
{
    if (url.scheme() == "https" && url.host() && is_gif_service_host(*url.host()))
        return true;
    auto base = ParsedUrl::parse(media_base);
    if (!base)
        return false;
    // With an https base that names no port, a URL with :443 matches and one with :8443 does not.
    return url.scheme() == base->scheme() && url.host() == base->host() && url.port_or_default() == base->port_or_default();
}

MediaHostRule default_media_host_rule()
{
    return MediaHostRule { gif_service_hosts(), media_base_url() };
}

}
