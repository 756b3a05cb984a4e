// The asset tool run on a small front end: what the program is built with.
#include "config/assets/asset_request.h"
#include "config/assets/asset_table.h"
#include "config/assets/csp_hashes.h"
#include "tests/native/test_environment.h"
#include "updater/hotswap_assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace tovix::config;
namespace fs = std::filesystem;

namespace {

// The folder the fixture table was packed from.
fs::path fixture_dir()
{
    return tovix::test_support::test_path("TOVIX_ASSET_FIXTURE_DIR");
}

// Hash sources of the fixture's scripts, worked out with openssl.
constexpr char const* s_app_js = "'sha256-Gyky/ba2yoLlY8iiDsl5FTZSsKZpEkKTe2bgp0MPFd8='";
// Taken over the exact text between the tags, so a changed space in the fixture's script changes
// it.
constexpr char const* s_index_inline = "'sha256-UkN9xgPQ1k5QHUViFFxK0sfSAD0zMhp1riqZKHKzeXU='";
// The same value the InlineScripts test expects for console.log(1).
constexpr char const* s_docs_module = "'sha256-CihokcEcBW4atb/CW/XWsvWwbTjqwQlE9nj9ii5ww5M='";

std::string read(fs::path const& path)
{
    // Binary mode keeps line ends as stored, which a comparison byte for byte needs.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // For an empty file this sets out's failbit, but str() still returns an empty string.
    out << in.rdbuf();
    return out.str();
}

// style-src is the one directive listed as unmodified, so its 'unsafe-inline' comes back unchanged
// in the expected headers.
ContentSecurityPolicy test_policy()
{
    return { { { "default-src", { "'self'" } }, { "script-src", { "'self'" } }, { "style-src", { "'self'", "'unsafe-inline'" } } }, { "style-src" } };
}

// Gives nullopt for an absent header, so that a case can require absence by comparing with
// nullopt. Names are compared with exact case.
std::optional<std::string> header(tovix::updater::AssetResponse const& response, std::string_view name)
{
    for (auto const& [key, value] : response.headers) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

}

TEST(GeneratedTable, EveryFileComesBackByteForByte)
{
    auto const& table = embedded_asset_table();
    std::size_t files = 0;
    for (auto const& entry : fs::recursive_directory_iterator(fixture_dir())) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        // generic_string writes "/" as the separator on every platform, as the keys have it.
        auto const key = "/" + fs::relative(entry.path(), fixture_dir()).generic_string();
        auto bytes = table.get(key);
        ASSERT_TRUE(bytes) << key;
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), read(entry.path())) << key;
    }
    // The loop shows that every file is in the table; equal counts show that the table holds
    // nothing else.
    EXPECT_EQ(table.entries().size(), files);
}

TEST(GeneratedTable, HashesEveryScriptFileAndEachPagesOwnInlineScripts)
{
    auto const& table = embedded_asset_table();
    // Order counts in the comparisons below: csp_hashes lists the global hashes first, then the
    // page's own.
    auto scripts = [](std::vector<char const*> sources) {
        std::vector<CspHashEntry> out;
        for (auto const* source : sources)
            out.push_back({ CspHashKind::Script, source });
        return out;
    };
    // The commented-out script and the one loaded from a file are not inline.
    EXPECT_EQ(table.csp_hashes("/index.html"), scripts({ s_app_js, s_index_inline }));
    EXPECT_EQ(table.csp_hashes("/docs/index.html"), scripts({ s_app_js, s_docs_module }));
    EXPECT_EQ(table.csp_hashes("/about.html"), scripts({ s_app_js }));
    // An unknown page key still gets the global hashes, since these are added without looking at
    // the key.
    EXPECT_EQ(table.csp_hashes("/not-a-page.html"), scripts({ s_app_js }));
}

TEST(AssetAnswers, PagesCarryTheirPolicyOtherFilesOnlyTheirType)
{
    // The program's asset source over the fixture, with no downloaded version.
    auto serve = [](ContentSecurityPolicy policy, std::string_view path) {
        tovix::updater::HotswapAssets const assets(tovix::updater::embedded_asset_source(embedded_asset_table(), std::move(policy)),
            std::make_shared<tovix::updater::LiveDir>());
        return assets.serve(path);
    };
    // 'self' is configured and so stays first; the hash of app.js comes before that of the inline
    // script, as csp_hashes returns them.
    std::string const index_policy = std::string("default-src 'self'; script-src 'self' ") + s_app_js + " " + s_index_inline + "; style-src 'self' 'unsafe-inline'";
    std::string const about_policy = std::string("default-src 'self'; script-src 'self' ") + s_app_js + "; style-src 'self' 'unsafe-inline'";
    struct Case {
        char const* path;
        char const* file;
        char const* type;
        std::optional<std::string> policy;
    } const cases[] = {
        { "/", "index.html", "text/html", index_policy },
        { "", "index.html", "text/html", index_policy },
        { "/chat", "index.html", "text/html", index_policy },
        { "/settings/account", "index.html", "text/html", index_policy },
        { "/index", "index.html", "text/html", index_policy },
        { "/about", "about.html", "text/html", about_policy },
        { "/About", "index.html", "text/html", index_policy },
        { "/app.js", "app.js", "text/javascript", std::nullopt },
        { "/app.js/", "app.js", "text/javascript", std::nullopt },
        { "//app.js", "app.js", "text/javascript", std::nullopt },
        { "/style.css", "style.css", "text/css", std::nullopt },
        { "/assets/font.woff2", "assets/font.woff2", "font/woff2", std::nullopt },
        { "/locales/en%20US/translation.json", "locales/en US/translation.json", "application/json", std::nullopt },
    };
    // /chat, /settings/account and /About match no file and fall through to the last key,
    // /index.html, so they carry that page's policy and still answer 200. /About does not reach
    // about.html because keys are case-sensitive, while /about and /index are found by their
    // second key, the one with .html added.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto response = serve(test_policy(), c.path);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(header(response, "Content-Type"), c.type);
        EXPECT_EQ(header(response, "Content-Security-Policy"), c.policy);
        EXPECT_EQ(std::string(response.body.begin(), response.body.end()), read(fixture_dir() / c.file));
    }

    // Without a configured policy a page goes out without the header.
    auto bare = serve({}, "/");
    // The index page has script hashes, yet with no directives configured no script-src is made up
    // for them.
    EXPECT_FALSE(header(bare, "Content-Security-Policy"));
}
