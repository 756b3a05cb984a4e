#include "src/app/app_context.h"

#include "config/access/desktop_access.h"
#include "config/assets/asset_request.h"
#include "config/assets/asset_table.h"
#include "src/app/access_check.h"

namespace tovix::app {

namespace {

updater::EmbeddedAssetTable embedded_assets()
{
    updater::EmbeddedAssetTable table;
    table.lookup = [](std::string_view key) -> std::optional<updater::EmbeddedAsset> {
        auto bytes = config::embedded_asset_table().get(key);
        if (!bytes)
            return std::nullopt;
        return updater::EmbeddedAsset { std::move(*bytes), std::string(config::mime_type_for(key)), {} };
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
    return AppContext {
        .config = app_config(built_in_service_origins()),
        .package = package_info(),
        .access = std::make_shared<access::AccessTable const>(access::desktop_access_table(built_in_scope_hosts())),
        .assets = embedded_assets(),
    };
}

}
