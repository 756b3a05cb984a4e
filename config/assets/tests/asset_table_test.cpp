#include "config/assets/asset_request.h"
#include "config/assets/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace tovix::config;

namespace {

std::vector<std::uint8_t> compress(std::string const& text)
{
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, text.size(),
        reinterpret_cast<std::uint8_t const*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

std::string text(std::vector<std::uint8_t> const& bytes) { return { bytes.begin(), bytes.end() }; }

// A table built the way the generator lays it out: sorted keys over one blob.
struct Fixture {
    std::vector<std::string> keys;
    std::vector<AssetEntry> entries;
    std::vector<std::uint8_t> blob;

    explicit Fixture(std::map<std::string, std::string> const& files)
    {
        for (auto const& [key, content] : files)
            keys.push_back(key);
        for (auto const& key : keys) {
            auto packed = compress(files.at(key));
            entries.push_back({ key, static_cast<std::uint32_t>(blob.size()), static_cast<std::uint32_t>(packed.size()) });
            blob.insert(blob.end(), packed.begin(), packed.end());
        }
    }
    AssetTable table() const { return AssetTable(entries, blob); }
};

}

TEST(AssetTable, DecodesEveryFileByteForByteAndLooksUpExactKeys)
{
    std::string binary;
    for (int i = 0; i < 70000; ++i)
        binary.push_back(static_cast<char>((i * 7919) >> 3));
    Fixture fixture({ { "/index.html", "<html>page</html>" }, { "/assets/font.woff2", binary }, { "/empty.txt", "" } });
    auto table = fixture.table();

    EXPECT_EQ(text(*table.get("/index.html")), "<html>page</html>");
    EXPECT_EQ(text(*table.get("/assets/font.woff2")), binary);
    EXPECT_EQ(table.get("/empty.txt")->size(), 0u);
    EXPECT_FALSE(table.get("/INDEX.html"));
    EXPECT_FALSE(table.get("index.html"));
    EXPECT_FALSE(table.get("/index.htm"));
}

TEST(AssetTable, BrokenOrTruncatedStreamsAreAbsent)
{
    auto packed = compress(std::string(10000, 'x') + "tail");
    EXPECT_TRUE(brotli_decompress(packed));
    auto truncated = packed;
    truncated.resize(truncated.size() / 2);
    EXPECT_FALSE(brotli_decompress(truncated));
    auto trailing = packed;
    trailing.push_back(0);
    EXPECT_FALSE(brotli_decompress(trailing));
    std::vector<std::uint8_t> garbage { 0xff, 0xff, 0xff, 0xff };
    EXPECT_FALSE(brotli_decompress(garbage));

    // An index entry pointing past the blob reads as a broken stream.
    std::vector<AssetEntry> entries { { "/x", 0, 1000 } };
    AssetTable table(entries, std::span(packed.data(), 4));
    EXPECT_FALSE(table.get("/x"));
}

TEST(AssetRequest, PathsResolveToFilesWithPageFallback)
{
    Fixture fixture({
        { "/index.html", "page" },
        { "/about.html", "about" },
        { "/docs/index.html", "docs" },
        { "/assets/app-12345678.js", "js" },
        { "/locales/en US/translation.json", "{}" },
    });
    auto table = fixture.table();
    struct Case {
        char const* path;
        char const* key;
        std::string_view mime;
    } const cases[] = {
        { "", "/index.html", "text/html" },
        { "/", "/index.html", "text/html" },
        { "/chat", "/index.html", "text/html" },
        { "/settings/account", "/index.html", "text/html" },
        { "/about", "/about.html", "text/html" },
        { "/index", "/index.html", "text/html" },
        { "/docs", "/docs/index.html", "text/html" },
        { "/assets/app-12345678.js", "/assets/app-12345678.js", "text/javascript" },
        { "/assets/app-12345678.js/", "/assets/app-12345678.js", "text/javascript" },
        { "/ASSETS/app-12345678.js", "/index.html", "text/html" },
        { "/locales/en%20US/translation.json", "/locales/en US/translation.json", "application/json" },
    };
    for (auto const& c : cases) {
        auto answer = find_asset_for_path(table, c.path);
        ASSERT_TRUE(answer) << c.path;
        EXPECT_EQ(answer->key, c.key) << c.path;
        EXPECT_EQ(answer->mime_type, c.mime) << c.path;
    }

    EXPECT_EQ(asset_key_for_path("/a%ffb"), "/a\xef\xbf\xbd" "b");
    EXPECT_EQ(asset_key_for_path("/bad%zzescape%2"), "/bad%zzescape%2");

    Fixture no_page(std::map<std::string, std::string> { { "/app.js", "js" } });
    EXPECT_FALSE(find_asset_for_path(no_page.table(), "/chat"));
}
