/*
 * Builds the updater from the settings in one pass. Settings are checked first, so a refused
 * configuration returns before the store is touched. The start check then picks the directory to
 * serve, and its metadata seeds the current version. State and asset source are built last around
 * one shared live directory, so a later activation through the state reaches the asset lookups.
 */
#include "updater/hotswap_setup.h"

#include "updater/hotswap_config.h"
#include "updater/hotswap_log.h"
#include "updater/launch_check.h"

namespace fs = std::filesystem;

namespace tovix::updater {

Result<HotswapSetup, HotswapError> setup_hotswap(HotswapSetupInput input)
{
    auto invalid_block = [&] {
        return HotswapError::config("missing or invalid 'plugins.hotswap' in " + input.config_file_name);
    };
    if (!input.plugins.is_object())
        return fail(invalid_block());
    auto block = input.plugins.find("hotswap");
    // An array passes this test as well as an object; the settings reader then decides whether its
    // content is usable.
    if (block == input.plugins.end() || !(block->is_object() || block->is_array()))
        return fail(invalid_block());
    auto config = read_hotswap_config(*block);
    if (!config)
        return fail(invalid_block());
    if (!config->endpoint)
        return fail(HotswapError::config("'endpoint' is required in plugins.hotswap config"));

    UpdateCheckClient resolver { *config->endpoint, {} };
    if (!config->headers.empty())
        resolver.headers = config->headers;

    // An absent version becomes an empty text, which draws the warning below but does not stop the
    // set-up.
    auto binary_version = input.version.value_or("");
    auto base_dir = input.home_sources ? hotswap_base_dir(input.identifier, *input.home_sources)
                                       : hotswap_base_dir(input.identifier);
    LaunchPolicies policies { config->binary_cache_policy, config->confirmation_policy, config->rollback_policy };

    if (binary_version.empty())
        log(LogLevel::Warning, "[hotswap] No 'version' set in {}. Binary compatibility checks will not work correctly.",
            input.config_file_name);
    if (config->require_https && !config->endpoint->starts_with("https://"))
        return fail(HotswapError::insecure_url(*config->endpoint));

    HotswapStateInit init;
    if (base_dir) {
        // A failed creation is not fatal: the base directory stays set and the start check runs on
        // it regardless.
        std::error_code ignored;
        fs::create_directories(*base_dir, ignored);
    } else {
        log(LogLevel::Warning, "[hotswap] No home directory found; downloaded front ends are not kept.");
    }

    // Nothing else of the updater runs yet, so the store needs no lock here.
    std::optional<fs::path> served;
    init.base_dir = base_dir;
    if (base_dir)
        served = startup_check(*base_dir, binary_version, policies);
    // The metadata is read again because the start check may have rolled back to another version.
    // With nothing served or readable, the sequence stays 0 and version and channel stay unset.
    if (served) {
        if (auto meta = read_version_meta(*served)) {
            init.current_sequence = meta->sequence;
            init.current_version = meta->version;
            init.current_channel = meta->channel;
        }
    }

    // This must follow the start check, which can change what is served.
    auto live_dir = std::make_shared<LiveDir>(served);
    auto assets = std::make_shared<HotswapAssets>(std::move(input.embedded), live_dir);
    assets->log_installation();

    init.pubkey = config->pubkey;
    init.binary_version = binary_version;
    init.resolver = std::move(resolver);
    init.live_dir = live_dir;
    init.rollback_policy = config->rollback_policy;
    init.max_retained_versions = config->max_retained_versions;
    init.max_bundle_size = config->max_bundle_size;
    init.max_retries = config->max_retries;
    init.require_https = config->require_https;
    init.headers = config->headers;
    init.channel = config->channel;
    auto state = std::make_shared<HotswapState>(std::move(init));
    return HotswapSetup { std::move(state), std::move(assets) };
}

}
