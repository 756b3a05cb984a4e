/*
 * Connects the program's access table to the bridge: one function gathers the outside hosts from
 * the build settings, the other wraps a finished table in a callable that says yes or no to a
 * plugin call.
 */
#include "src/app/access_check.h"

#include "tovix/outside_services.h"

namespace tovix::app {

access::ScopeHosts built_in_scope_hosts()
{
    auto outside = build_settings::outside_services();
    return {
        .media_origin = build_settings::media_origin,
        .music_accounts_origin = outside.music_accounts,
        .music_api_origin = outside.music_api,
        .maps_origin = build_settings::maps_origin,
        .image_search_origin = build_settings::image_search_origin,
        .second_image_search_origin = build_settings::second_image_search_origin,
        .outside_http_bases = { outside.geocoding, outside.ip_geolocation, outside.map_tiles, outside.translate, outside.gemini, outside.openai, outside.anthropic },
    };
}

framework::AccessCheck make_access_check(std::shared_ptr<access::AccessTable const> table)
{
    // The callable shares ownership of the table, so the table lives as long as any copy of the
    // check.
    return [table = std::move(table)](framework::AccessRequest const& request) {
        // The table is asked with one joined key: plugin "hotswap" and command "hotswap_check"
        // give "plugin:hotswap|hotswap_check".
        std::string command = "plugin:";
        command += request.plugin;
        command += '|';
        command += request.command;
        // No grant names an outside page, so its address does not matter.
        auto origin = request.origin == framework::CallOrigin::Local ? access::CallOrigin::local() : access::CallOrigin::remote({});
        return table->check(command, request.webview_label, request.webview_label, origin).has_value();
    };
}

}
