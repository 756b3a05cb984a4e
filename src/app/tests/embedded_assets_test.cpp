// The front end this build carries, served through the program's context
// under its own policy.
#include "config/assets/asset_table.h"
#include "config/assets/csp_hashes.h"
#include "src/app/app_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

using namespace tovix::config;

namespace {

// Cuts the header at each "; " and then at white space, the first word being the directive's name.
// "default-src 'self'; img-src 'self' data:" gives default-src one source and img-src two. A
// trailing "; " or an empty header adds an entry with an empty name, which the size comparison in
// the test would notice.
std::map<std::string, std::vector<std::string>> parse_policy(std::string const& header)
{
    std::map<std::string, std::vector<std::string>> directives;
    std::size_t start = 0;
    while (start <= header.size()) {
        auto end = header.find("; ", start);
        std::istringstream words(header.substr(start, end == std::string::npos ? std::string::npos : end - start));
        std::string name, source;
        words >> name;
        auto& sources = directives[name];
        while (words >> source)
            sources.push_back(source);
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    return directives;
}

std::optional<std::string> header(tovix::updater::AssetResponse const& response, std::string_view name)
{
    for (auto const& [key, value] : response.headers) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

}

TEST(EmbeddedFrontEnd, EveryScriptOfTheBuildIsAdmittedAndNothingElseChanges)
{
    auto context = tovix::app::generated_context();
    // This refers to the config member alone, so it stays usable after the assets are moved out of
    // the context on the next line.
    auto const& config = context.config;
    tovix::updater::HotswapAssets const assets(std::move(context.assets), std::make_shared<tovix::updater::LiveDir>());
    auto const& table = embedded_asset_table();

    std::vector<std::string> file_hashes;
    for (auto const& entry : table.entries()) {
        if (entry.key.ends_with(".js")) {
            auto const bytes = table.get(entry.key);
            ASSERT_TRUE(bytes) << entry.key;
            file_hashes.push_back(csp_sha256_source(std::span<std::uint8_t const>(*bytes)));
        }
    }
    // The policy is compared element by element, so order matters: 'self', the sorted hashes of
    // the script files, then the page's inline scripts in the order inline_scripts returns them.
    std::sort(file_hashes.begin(), file_hashes.end());

    bool saw_page = false;
    for (auto const& entry : table.entries()) {
        std::string const key(entry.key);
        SCOPED_TRACE(key);
        auto response = assets.serve(key);
        ASSERT_EQ(response.status, 200);
        auto const csp = header(response, "Content-Security-Policy");
        // Only pages carry a policy; other assets must be served without that header.
        if (!key.ends_with(".html")) {
            EXPECT_FALSE(csp);
            continue;
        }
        saw_page = true;
        ASSERT_TRUE(csp);
        auto directives = parse_policy(*csp);
        std::string const page(response.body.begin(), response.body.end());
        std::vector<std::string> expected_scripts { "'self'" };
        expected_scripts.insert(expected_scripts.end(), file_hashes.begin(), file_hashes.end());
        for (auto script : inline_scripts(page))
            expected_scripts.push_back(csp_sha256_source(script));
        EXPECT_EQ(directives["script-src"], expected_scripts);
        // Every other directive goes out exactly as configured.
        for (auto const& [name, sources] : config.security.csp) {
            if (name != "script-src") {
                EXPECT_EQ(directives[name], sources) << name;
            }
        }
        // The loop above finds configured directives that changed; the count finds extra ones that
        // the configuration doesn't have.
        EXPECT_EQ(directives.size(), config.security.csp.size());
    }
    // Without this, a table holding no page at all would pass, since the policy checks would never
    // run.
    EXPECT_TRUE(saw_page);
}
