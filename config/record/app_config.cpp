/*
 * Assembles the program's fixed configuration from build settings and a set of service origins.
 * The origins are chosen first, and app_config then derives from them the updater endpoint and the
 * content security policy. The policy stays a list of directives with their sources until
 * serialize_csp flattens it into one string. Nothing here keeps state between calls, so tests can
 * pass origins of their own.
 */
#include "config/record/app_config.h"

#include "tovix/build_settings.h"

#include <algorithm>

namespace tovix {

namespace {

void add_source(std::vector<std::string>& sources, std::string source)
{
    // Skipping empty strings lets an unset service add nothing. Skipping repeats keeps one entry
    // per origin, at the place where it first appeared.
    if (!source.empty() && std::find(sources.begin(), sources.end(), source) == sources.end())
        sources.push_back(std::move(source));
}

CspDirectives content_security_policy(ServiceOrigins const& origins)
{
    auto const& outside = origins.outside;
    std::vector<std::string> connect = { "'self'", "ipc:", "http://ipc.localhost", "https://ipc.localhost" };
    // Each base address is reduced to its origin first, so services that differ only in their path
    // collapse into one entry through add_source.
    for (auto const* base : { &outside.code_host_api, &outside.geocoding, &outside.ip_geolocation, &outside.translate, &outside.gemini,
             &outside.openai, &outside.anthropic, &outside.map_tiles })
        add_source(connect, build_settings::origin_of(*base));
    for (auto const& source : outside.extra_connect_sources)
        add_source(connect, source);
    add_source(connect, build_settings::origin_of(outside.room_server));
    add_source(connect, origins.update);
    add_source(connect, "wss://" + origins.realtime_host);
    add_source(connect, "https://" + origins.realtime_host);

    std::vector<std::string> local_media = { "'self'", "data:", "blob:", "qvmedia:", "http://qvmedia.localhost", "https://qvmedia.localhost" };
    // The local list is copied before any host is added, so a host allowed for images does not
    // also become one for media.
    auto images = local_media;
    for (auto const& source : outside.image_sources)
        add_source(images, source);
    auto media = local_media;
    for (auto const& source : outside.media_sources)
        add_source(media, source);
    // A directive named here replaces the default-src fallback. That is why frame-src, which lists
    // only the media origin, does not admit the program's own pages in frames.
    return {
        { "base-uri", { "'self'" } },
        { "connect-src", std::move(connect) },
        { "default-src", { "'self'" } },
        { "font-src", { "'self'", "data:" } },
        { "form-action", { "'self'" } },
        { "frame-src", { origins.media } },
        { "img-src", std::move(images) },
        { "media-src", std::move(media) },
        { "object-src", { "'none'" } },
        { "script-src", { "'self'" } },
        { "style-src", { "'self'", "'unsafe-inline'" } },
        { "worker-src", { "'self'", "blob:" } },
    };
}

}

ServiceOrigins built_in_service_origins()
{
    if (auto origin = build_settings::service_origin_override(); !origin.empty()) {
        auto host = origin.starts_with("https://") ? origin.substr(8) : origin;
        return { .api = origin, .media = origin, .update = origin, .realtime_host = host, .outside = build_settings::outside_services() };
    }
    return {
        .api = build_settings::api_origin,
        .media = build_settings::media_origin,
        .update = build_settings::update_origin,
        .realtime_host = build_settings::realtime_host,
        .outside = build_settings::outside_services(),
    };
}

AppConfig app_config(ServiceOrigins const& origins)
{
    AppConfig config;
    config.product_name = "Tovix";
    config.main_binary_name = "tovix";
    config.version = "1.0.6";
    config.identifier = build_settings::app_identifier;
    config.dev_url = "http://localhost:1420/";
    config.frontend_dist = "../dist";

    WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Tovix";
    main.width = 1000.0;
    main.height = 800.0;
    main.user_agent = "Tovix/1.0.0";
    // The setup hook opens the window itself.
    main.create = false;
    main.drag_drop_enabled = false;
    config.windows.push_back(std::move(main));

    config.security.csp = content_security_policy(origins);
    // Browsers ignore 'unsafe-inline' in a directive that also holds a hash or nonce, so adding
    // one to style-src would block the inline styles the policy means to allow.
    config.security.dangerous_disable_asset_csp_modification = { "style-src" };

    config.plugins = nlohmann::json::object();
    // The {{channel}} placeholder stays in the endpoint literally; no code here fills it in.
    config.plugins["hotswap"] = {
        { "endpoint", origins.update + "/ota/{{channel}}/latest.json" },
        { "pubkey", build_settings::update_pubkey },
    };

    config.bundle_icons = { "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico" };
    return config;
}

PackageInfo package_info()
{
    return { .name = "Tovix", .version = "1.0.6", .authors = "", .description = "Tovix", .package_name = "tovix" };
}

std::string serialize_csp(CspDirectives const& csp)
{
    std::string out;
    for (auto const& [directive, sources] : csp) {
        // The separator goes before each directive except the first, so the text never ends in ";
        // ". An empty policy gives an empty string.
        if (!out.empty())
            out += "; ";
        out += directive;
        for (auto const& source : sources)
            out += " " + source;
    }
    return out;
}

}
