#include "config/record/app_config.h"

#include "tovix/build_settings.h"

namespace tovix {

namespace {

std::string https(std::string_view host) { return "https://" + std::string(host); }
std::string https_subdomains(std::string_view host) { return "https://*." + std::string(host); }

CspDirectives content_security_policy(ServiceOrigins const& origins)
{
    namespace bs = build_settings;
    std::vector<std::string> connect = {
        "'self'",
        "ipc:",
        "http://ipc.localhost",
        "https://ipc.localhost",
        https(bs::code_host_api),
        https(bs::geocoding_host),
        https(bs::ip_geolocation_host),
        https(bs::translation_host),
        https(bs::generative_language_host),
        https(bs::ai_vendor_1_host),
        https(bs::ai_vendor_2_host),
        https(bs::map_tile_host),
        https_subdomains(bs::map_tile_host),
        origins.update,
        "wss://" + origins.realtime_host,
        "https://" + origins.realtime_host,
    };
    return {
        { "base-uri", { "'self'" } },
        { "connect-src", std::move(connect) },
        { "default-src", { "'self'" } },
        { "font-src", { "'self'", "data:" } },
        { "form-action", { "'self'" } },
        { "frame-src", { origins.media } },
        { "img-src", { "'self'", "data:", "blob:", "qvmedia:", "http://qvmedia.localhost", "https://qvmedia.localhost", https_subdomains(bs::gif_host), https(bs::music_image_host), https_subdomains(bs::map_tile_host) } },
        { "media-src", { "'self'", "data:", "blob:", "qvmedia:", "http://qvmedia.localhost", "https://qvmedia.localhost", https_subdomains(bs::gif_host) } },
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
        return { .api = origin, .media = origin, .update = origin, .realtime_host = host };
    }
    return {
        .api = build_settings::api_origin,
        .media = build_settings::media_origin,
        .update = build_settings::update_origin,
        .realtime_host = build_settings::realtime_host,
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
    config.security.dangerous_disable_asset_csp_modification = { "style-src" };

    config.plugins = nlohmann::json::object();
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
        if (!out.empty())
            out += "; ";
        out += directive;
        for (auto const& source : sources)
            out += " " + source;
    }
    return out;
}

}
