#include "src/app/app_context.h"

#include "config/access/desktop_access.h"
#include "config/assets/asset_request.h"
#include "config/assets/asset_table.h"
#include "src/app/access_check.h"

namespace tovix::app {

namespace {

bool is_page(std::string_view key) { return key.ends_with(".html"); }

updater::EmbeddedAssetTable embedded_assets(SecurityConfig const& security)
{
    auto policy = std::make_shared<config::ContentSecurityPolicy const>(config::ContentSecurityPolicy {
        security.csp, security.dangerous_disable_asset_csp_modification });
    updater::EmbeddedAssetTable table;
    // HTML pages carry the configured policy with the build's script hashes
    // and fresh nonces for the page's placeholders.
    table.lookup = [policy](std::string_view key) -> std::optional<updater::EmbeddedAsset> {
        auto const& assets = config::embedded_asset_table();
        auto bytes = assets.get(key);
        if (!bytes)
            return std::nullopt;
        updater::EmbeddedAsset asset { std::move(*bytes), std::string(config::mime_type_for(key)), {} };
        if (is_page(key) && !policy->directives.empty()) {
            std::string page(asset.bytes.begin(), asset.bytes.end());
            auto header = config::page_policy(*policy, assets.csp_hashes(key), page);
            asset.bytes.assign(page.begin(), page.end());
            asset.headers.emplace_back("Content-Security-Policy", std::move(header));
        }
        return asset;
    };
    table.page_headers = [policy](std::string_view key) {
        std::vector<updater::Header> headers;
        if (policy->directives.empty())
            return headers;
        std::string page;
        headers.emplace_back("Content-Security-Policy", config::page_policy(*policy, config::embedded_asset_table().csp_hashes(key), page));
        return headers;
    };
    table.list = [] {
        std::vector<updater::AssetEntry> entries;
        auto const& assets = config::embedded_asset_table();
        for (auto const& entry : assets.entries()) {
            if (auto bytes = assets.get(entry.key))
                entries.push_back({ std::string(entry.key), std::move(*bytes) });
        }
        return entries;
    };
    return table;
}

}

AppContext generated_context()
{
    auto config = app_config(built_in_service_origins());
    auto assets = embedded_assets(config.security);
    return AppContext {
        .config = std::move(config),
        .package = package_info(),
        .access = std::make_shared<access::AccessTable const>(access::desktop_access_table(built_in_scope_hosts())),
        .assets = std::move(assets),
    };
}

}
