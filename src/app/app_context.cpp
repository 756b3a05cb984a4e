/*
 * Gathers the build's configuration, package data, access table and embedded assets into one value
 * that the caller owns.
 */
#include "src/app/app_context.h"

#include "config/access/desktop_access.h"
#include "config/assets/asset_table.h"
#include "src/app/access_check.h"

namespace tovix::app {

AppContext generated_context()
{
    auto config = app_config(built_in_service_origins());
    // Reads the security settings out of the configuration, so it has to come before the
    // configuration is moved into the result.
    auto assets = updater::embedded_asset_source(config::embedded_asset_table(),
        { config.security.csp, config.security.dangerous_disable_asset_csp_modification });
    return AppContext {
        .config = std::move(config),
        .package = package_info(),
        .access = std::make_shared<access::AccessTable const>(access::desktop_access_table(built_in_scope_hosts())),
        .assets = std::move(assets),
    };
}

}
