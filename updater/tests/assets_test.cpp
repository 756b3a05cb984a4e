/*
 * Checks how assets are chosen between a downloaded version directory and the embedded table. The
 * fixture writes the directory to a temporary folder and backs the table with a map; tests build a
 * HotswapAssets from both and ask it by key or by request path. The two sources hold different
 * content under the same name, so the body shows which one answered, and captured log lines show
 * the route taken.
 */
#include "test_support.h"
#include "updater/hotswap_assets.h"

#include <map>

namespace tovix::updater {
namespace {

using namespace testing;

struct KeyCase {
    // Becomes part of the generated test name, so it may hold just letters, digits and
    // underscores.
    char const* name;
    std::string key;
    // The path below the version directory, or nullopt when the key must be refused.
    std::optional<std::string> relative;
};

class AssetKeyCases : public ::testing::TestWithParam<KeyCase> { };

TEST_P(AssetKeyCases, ValidatesKeys)
{
    EXPECT_EQ(validate_asset_key(GetParam().key), GetParam().relative);
}

// All leading slashes go, but inner ones stay: "//a//b" gives "a//b". A "." component is refused
// in first place and accepted later, and ".." is refused wherever it is a whole component, while
// "a..b" is an ordinary name. The "nul" case passes its length, 11 + 1 + 4 = 16, because a plain
// literal would end at the NUL and test "/index.html" instead.
INSTANTIATE_TEST_SUITE_P(Keys, AssetKeyCases,
    ::testing::Values(
        KeyCase { "page", "/index.html", "index.html" },
        KeyCase { "nested", "/assets/index-DTW1K-ft.js", "assets/index-DTW1K-ft.js" },
        KeyCase { "doubled_slashes", "//a//b", "a//b" },
        KeyCase { "dot_in_middle", "/a/./b", "a/./b" },
        KeyCase { "dot_at_end", "/a/.", "a/." },
        KeyCase { "dots_in_name", "/a..b", "a..b" },
        KeyCase { "slash_alone", "/", std::nullopt },
        KeyCase { "empty", "", std::nullopt },
        KeyCase { "dotdot_first", "/../etc/passwd", std::nullopt },
        KeyCase { "dotdot_middle", "/assets/../../x", std::nullopt },
        KeyCase { "dotdot_last", "/a/..", std::nullopt },
        KeyCase { "leading_dot", "/./index.html", std::nullopt },
        KeyCase { "leading_dot_after_empty", "//./index.html", std::nullopt },
        KeyCase { "nul", std::string("/index.html\0.png", 16), std::nullopt }),
    [](auto const& info) { return std::string(info.param.name); });

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

class AssetsTest : public ::testing::Test {
protected:
    TempDir temp;
    // Initialised from `temp` and used by `live`, so these members must keep their order of
    // declaration. As a subfolder it leaves room beside it for a file that lookups must not reach.
    fs::path version_dir { temp.path() / "seq-7" };
    std::map<std::string, std::string> embedded_files { { "/index.html", "embedded page" },
        { "/assets/app.js", "embedded script" }, { "/locales/de-DE/translation.json", "{}" } };
    std::shared_ptr<LiveDir> live { std::make_shared<LiveDir>(version_dir) };
    LogCapture log;

    void SetUp() override
    {
        // The page exists in both sources with different text. The other files exist on disk
        // alone, and "assets/app.js" is left out so that it has to come from the embedded table.
        write_file(version_dir / "index.html", "downloaded page");
        write_file(version_dir / "about.html", "about page");
        write_file(version_dir / "docs" / "index.html", "docs page");
        write_file(version_dir / "a" / "b", "a b");
        write_file(version_dir / "a" / "c", "a c");
        write_file(version_dir / "assets" / "app.css", "body{}");
        // Sits next to the version directory, exactly where "/../secret.txt" or a link would lead.
        write_file(temp.path() / "secret.txt", "outside");
    }

    EmbeddedAssetTable table()
    {
        EmbeddedAssetTable embedded;
        // Reads the map at the time of each call, so a test can change `embedded_files` and have
        // the change served. The captured `this` ties the table to the life of the fixture.
        embedded.lookup = [this](std::string_view key) -> std::optional<EmbeddedAsset> {
            auto found = embedded_files.find(std::string(key));
            if (found == embedded_files.end())
                return std::nullopt;
            return EmbeddedAsset { bytes(found->second), "" };
        };
        embedded.list = [this] {
            std::vector<AssetEntry> entries;
            for (auto const& [key, content] : embedded_files)
                entries.push_back({ key, bytes(content) });
            return entries;
        };
        // Each page has its own hash, so the header shows which page's it is.
        embedded.csp_hashes = [](std::string_view page) {
            return std::vector<config::CspHashEntry> { { config::CspHashKind::Script, "'sha256-" + std::string(page) + "'" } };
        };
        // The base policy; the expected header is this source list followed by the page's hash, as
        // in "script-src 'self' 'sha256-/index.html'".
        embedded.policy = { { { "script-src", { "'self'" } } }, {} };
        return embedded;
    }
};

TEST_F(AssetsTest, LooksUpTheVersionDirectoryThenTheEmbeddedTable)
{
    HotswapAssets assets(table(), live);
    struct Lookup {
        char const* key;
        std::optional<std::string> answer;
    };
    for (auto const& [key, answer] : std::vector<Lookup> {
             { "/index.html", "downloaded page" },
             { "/about", "about page" },                       // html fallback
             { "/docs", "docs page" },                         // a directory misses; its index answers
             { "/assets/app.js", "embedded script" },          // missing on disk
             { "//a//b", "a b" },
             { "/a/./c", "a c" },
             { "/", std::nullopt },                            // refused; the embedded table has no "/"
             { "/../secret.txt", std::nullopt },               // refused without touching the disk
             { "/./index.html", std::nullopt },                // refused; asked as received, the table has no such key
             { "/missing", std::nullopt },
         }) {
        auto found = assets.get(key);
        if (!answer)
            EXPECT_EQ(found, std::nullopt) << key;
        else
            EXPECT_EQ(found, bytes(*answer)) << key;
    }
    // The bodies alone do not show why a source answered. These lines tell the html fallback, the
    // refused key and the miss on disk apart.
    EXPECT_TRUE(log.contains("[hotswap] Serving from OTA (html fallback): " + (version_dir / "about.html").string()));
    EXPECT_TRUE(log.contains("[hotswap] Key validation failed for: /../secret.txt"));
    EXPECT_TRUE(log.contains("[hotswap] OTA miss, falling back to embedded: assets/app.js"));
}

TEST_F(AssetsTest, LinksLeadingOutOfTheVersionDirectoryFallBack)
{
    // The first link leads outside, and the embedded table has no such key, so nothing answers.
    // The second stays inside and is served: what counts is where a link leads, not that it is
    // one.
    fs::create_symlink(temp.path() / "secret.txt", version_dir / "leak.txt");
    fs::create_symlink(temp.path() / "seq-7" / "about.html", version_dir / "inner.html");
    HotswapAssets assets(table(), live);
    EXPECT_EQ(assets.get("/leak.txt"), std::nullopt);
    EXPECT_EQ(assets.get("/inner.html"), bytes("about page"));
}

TEST_F(AssetsTest, WithoutLiveDirectoryOnlyTheEmbeddedTableAnswers)
{
    HotswapAssets assets(table(), std::make_shared<LiveDir>());
    EXPECT_EQ(assets.get("/index.html"), bytes("embedded page"));
    // This page exists just in the version directory, so without a live directory even the html
    // fallback finds nothing.
    EXPECT_EQ(assets.get("/about"), std::nullopt);
    assets.log_installation();
    EXPECT_TRUE(log.contains("[hotswap] No cached assets found, using embedded assets"));
}

TEST_F(AssetsTest, ListingAndHashesComeFromTheEmbeddedTable)
{
    HotswapAssets assets(table(), live);
    auto entries = assets.list();
    // The live directory holds six files and the table three, so the count shows that downloaded
    // files are not listed.
    ASSERT_EQ(entries.size(), embedded_files.size());
    for (auto const& entry : entries)
        EXPECT_EQ(entry.content, bytes(embedded_files.at(entry.key)));
    EXPECT_EQ(assets.csp_hashes("/index.html"), (std::vector<config::CspHashEntry> { { config::CspHashKind::Script, "'sha256-/index.html'" } }));
}

// Answers the first header of exactly this name. The nullopt for a missing one lets a test assert
// that a header was not sent.
std::optional<std::string> header(AssetResponse const& response, std::string const& name)
{
    for (auto const& [key, value] : response.headers) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

TEST_F(AssetsTest, ServesSchemeRequests)
{
    HotswapAssets assets(table(), live);
    struct Request {
        char const* path;
        char const* body;
        char const* type;
    };
    // An empty path and "/" both mean the index page, a trailing slash is ignored, and "%6F"
    // decodes to "o", giving "/docs". Paths that match no asset get the index page with status
    // 200. The type follows the content served, not the ending asked for: the path ending in
    // ".png" answers "text/html".
    for (auto const& [path, body, type] : std::vector<Request> {
             { "/", "downloaded page", "text/html" },
             { "", "downloaded page", "text/html" },
             { "/about", "about page", "text/html" },
             { "/about.html/", "about page", "text/html" },
             { "/assets/app.css", "body{}", "text/css" },
             { "/assets/app.js", "embedded script", "text/javascript" },
             { "/locales/de-DE/translation.json", "{}", "application/json" },
             { "/d%6Fcs", "docs page", "text/html" },
             { "/chat/42", "downloaded page", "text/html" }, // the page's router shows the route
             { "/index.html%00.png", "downloaded page", "text/html" },
         }) {
        auto response = assets.serve(path);
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_EQ(std::string(response.body.begin(), response.body.end()), body) << path;
        EXPECT_EQ(header(response, "Content-Type"), type) << path;
    }
    EXPECT_TRUE(log.contains("Asset `chat/42` not found; fallback to index.html"));
    // A downloaded page runs under the policy of the embedded page of its
    // name, whichever spelling asked for it.
    EXPECT_EQ(header(assets.serve("/"), "Content-Security-Policy"), "script-src 'self' 'sha256-/index.html'");
    // The hash is looked up under the resolved name: "/about" uses "/about.html" and "/docs" uses
    // "/docs/index.html".
    EXPECT_EQ(header(assets.serve("/about"), "Content-Security-Policy"), "script-src 'self' 'sha256-/about.html'");
    EXPECT_EQ(header(assets.serve("/docs"), "Content-Security-Policy"), "script-src 'self' 'sha256-/docs/index.html'");
    // Stylesheets and scripts carry no policy header, whichever source they come from.
    EXPECT_EQ(header(assets.serve("/assets/app.css"), "Content-Security-Policy"), std::nullopt);
    EXPECT_EQ(header(assets.serve("/assets/app.js"), "Content-Security-Policy"), std::nullopt);
}

TEST_F(AssetsTest, EveryPageGetsFreshNoncesForItsPlaceholders)
{
    // One placeholder page goes into each source, so the loop covers both the downloaded and the
    // embedded path.
    write_file(version_dir / "index.html", "<script nonce=\"__TOVIX_SCRIPT_NONCE__\">x()</script>");
    embedded_files["/embedded.html"] = "<script nonce=\"__TOVIX_SCRIPT_NONCE__\">y()</script>";
    HotswapAssets assets(table(), live);
    for (auto const* path : { "/", "/embedded.html" }) {
        SCOPED_TRACE(path);
        auto first = assets.serve(path);
        std::string const page(first.body.begin(), first.body.end());
        ASSERT_EQ(page.find("__TOVIX_SCRIPT_NONCE__"), std::string::npos) << page;
        // Skips the seven characters of nonce=" so that the next quotation mark ends the value.
        auto const begin = page.find("nonce=\"") + 7;
        std::string const nonce = page.substr(begin, page.find('"', begin) - begin);
        // The header has to name the very nonce written into the page, or a browser would block
        // the script.
        EXPECT_NE(header(first, "Content-Security-Policy")->find("'nonce-" + nonce + "'"), std::string::npos);
        // Both answers come from the same unchanged page, so differing bodies mean that the nonce
        // is made per response and not once per page.
        auto second = assets.serve(path);
        EXPECT_NE(second.body, first.body);
    }
}

TEST_F(AssetsTest, ServingWithoutAnyPageAnswersNotFound)
{
    // The index page is also the fallback for unknown paths, so a 404 needs both sources to lack
    // it.
    embedded_files.clear();
    HotswapAssets assets(table(), std::make_shared<LiveDir>());
    EXPECT_EQ(assets.serve("/index.html").status, 404);
}

}
}
