#include "tovix-api/src/media/media_hosts.h"

#include "tovix-api/src/client/addresses.h"
#include "tovix/build_settings.h"

#include <algorithm>

namespace tovix::api {

std::vector<std::string> const& gif_service_hosts()
{
    static std::vector<std::string> const hosts = [] {
        std::vector<std::string> list;
        std::string_view rest = build_settings::gif_service_hosts;
        while (!rest.empty()) {
            size_t comma = rest.find(',');
            std::string_view one = rest.substr(0, comma);
            if (!one.empty())
                list.emplace_back(one);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        return list;
    }();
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
    return url.scheme() == base->scheme() && url.host() == base->host() && url.port_or_default() == base->port_or_default();
}

MediaHostRule default_media_host_rule()
{
    return MediaHostRule { gif_service_hosts(), media_base_url() };
}

}
