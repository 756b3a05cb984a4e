/*
 * Checks lookup and decoding, the keys made from request paths, MIME types, inline script
 * extraction and page policies on small inputs written out in the tests. Fixture compresses a map
 * of files into one blob with an index over it. The table it returns only points into the Fixture,
 * so the Fixture must stay alive and unchanged while the table is used.
 */
#include "config/assets/asset_request.h"
#include "config/assets/asset_table.h"
#include "config/assets/csp_hashes.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace tovix::config;

namespace {

std::vector<std::uint8_t> compress(std::string const& text)
{
    // Going in, size is the room in out; the encoder changes it to the length written, to which
    // out is then cut.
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
        // The map iterates in byte order, which gives the sorted keys that lookup needs. All keys
        // are stored before the first entry is made, because a growing vector would move the
        // strings and leave the entries' views dangling.
        for (auto const& [key, content] : files)
            keys.push_back(key);
        for (auto const& key : keys) {
            auto packed = compress(files.at(key));
            // blob.size() is this file's offset only until its bytes are appended.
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
    // 70000 bytes need at least 18 output steps of 4096, and the largest product, 69999 * 7919,
    // still fits an int.
    for (int i = 0; i < 70000; ++i)
        binary.push_back(static_cast<char>((i * 7919) >> 3));
    Fixture fixture({ { "/index.html", "<html>page</html>" }, { "/assets/font.woff2", binary }, { "/empty.txt", "" } });
    auto table = fixture.table();

    EXPECT_EQ(text(*table.get("/index.html")), "<html>page</html>");
    EXPECT_EQ(text(*table.get("/assets/font.woff2")), binary);
    // An empty file still has a stream, so it is found with size 0, unlike a missing key.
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
    // All input is consumed while the decoder still asks for more.
    EXPECT_FALSE(brotli_decompress(truncated));
    auto trailing = packed;
    trailing.push_back(0);
    // The stream itself decodes, but consumed ends one byte short of the size.
    EXPECT_FALSE(brotli_decompress(trailing));
    std::vector<std::uint8_t> garbage { 0xff, 0xff, 0xff, 0xff };
    EXPECT_FALSE(brotli_decompress(garbage));

    // An index entry pointing past the blob reads as a broken stream.
    std::vector<AssetEntry> entries { { "/x", 0, 1000 } };
    // 1000 is more than the 4 bytes of the blob, so compressed yields an empty span, which does
    // not decode.
    AssetTable table(entries, std::span(packed.data(), 4));
    EXPECT_FALSE(table.get("/x"));
}

TEST(AssetRequest, PathsBecomeTheKeysTriedInOrder)
{
    auto key = [](std::string_view path) { return asset_candidates(path).keys[0]; };
    // The byte ff is not valid UTF-8 and turns into U+FFFD, the bytes ef bf bd. The literal is
    // split because the b would otherwise be read as another hex digit of the last escape.
    EXPECT_EQ(key("/a%ffb"), "/a\xef\xbf\xbd" "b");
    // zz is not hexadecimal and the final %2 lacks a digit, so both stay as written.
    EXPECT_EQ(key("/bad%zzescape%2"), "/bad%zzescape%2");
    // One leading "/" is dropped before the key gets its own.
    EXPECT_EQ(key("//app.js"), "/app.js");
    EXPECT_EQ(key("%2Fapp.js"), "/app.js");
    EXPECT_EQ(key("app.js"), "/app.js");
    // The keys in the order they are tried, and the path a fallback names.
    auto candidates = asset_candidates("/chat/4%32/");
    // %32 is the digit 2, and the trailing slash is dropped before the keys are formed.
    EXPECT_EQ(candidates.path, "chat/42");
    EXPECT_EQ(candidates.keys, (std::array<std::string, 4> { "/chat/42", "/chat/42.html", "/chat/42/index.html", "/index.html" }));
    EXPECT_EQ(asset_candidates("/").path, "index.html");
    EXPECT_EQ(asset_candidates("").keys[0], "/index.html");
}

// The dot in the folder name a.b must not be taken for the start of an extension; a name without a
// known extension falls back to application/octet-stream.
TEST(MimeTypes, ByTheFileNamesExtensionInAnyCase)
{
    struct Case {
        std::string_view name, type;
    } const cases[] = {
        { "/assets/app-1234.js", "text/javascript" },
        { "/assets/x.wasm", "application/wasm" },
        { "font.WOFF2", "font/woff2" },
        { "/newLogo.webp", "image/webp" },
        { "/a.b/noext", "application/octet-stream" },
        { "/archive.tar.gz", "application/octet-stream" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(mime_type_for(c.name), c.type) << c.name;
}

// The cases pin down where a tag and a script end: src counts without a value, data-src does not,
// a quoted ">" does not close the tag, and neither "</b" nor "</scripty>" closes the script. An
// unclosed script runs to the end of the page.
TEST(InlineScripts, OnlyScriptElementsWithoutSourceInDocumentOrder)
{
    struct Case {
        char const* html;
        std::vector<std::string_view> scripts;
    } const cases[] = {
        { "<script>a</script>", { "a" } },
        { "<script src=\"/x.js\"></script><script>b</script>", { "b" } },
        { "<script src>k</script><script src=x.js>l</script>", {} },
        { "<SCRIPT type=\"module\">c</SCRIPT >", { "c" } },
        { "<script data-x=\"a>b\" data-src='y'>d</script>", { "d" } },
        { "<!-- <script>e</script> --><script>f</script>", { "f" } },
        { "<noscript>g</noscript><scripts>h</scripts>", {} },
        { "<script>if (a </b) x; s = '</scripty>'</script>", { "if (a </b) x; s = '</scripty>'" } },
        { "<script>\n  two\n  lines\n</script>", { "\n  two\n  lines\n" } },
        { "<script></script>", { "" } },
        { "<script>unterminated", { "unterminated" } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
    // Known answers (openssl dgst -sha256 -binary | base64).
    EXPECT_EQ(csp_sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(csp_sha256_source("console.log(1)"), "'sha256-CihokcEcBW4atb/CW/XWsvWwbTjqwQlE9nj9ii5ww5M='");
}

// The order in a directive is configured sources, 'self' if absent, nonces in page order, then the
// hashes of its kind. A directive missing from the policy is created only if there is something to
// add, and one listed as unmodified is not created even when hashes exist for it: the last case
// has a script hash but gets no script-src.
TEST(PagePolicy, NoncesAndHashesGoIntoDirectivesNotLeftAsConfigured)
{
    std::vector<CspHashEntry> const script_hash { { CspHashKind::Script, "'sha256-S'" } };
    std::vector<CspHashEntry> const both { { CspHashKind::Script, "'sha256-S'" }, { CspHashKind::Style, "'sha256-T'" } };
    std::string const sn(s_script_nonce_placeholder);
    std::string const tn(s_style_nonce_placeholder);
    using Directives = std::vector<std::pair<std::string, std::vector<std::string>>>;
    struct Case {
        char const* name;
        ContentSecurityPolicy policy;
        std::vector<CspHashEntry> hashes;
        std::string page;
        std::string header;
        std::string served_page;
    } const cases[] = {
        { "hashes after 'self'", { Directives { { "default-src", { "'self'" } }, { "script-src", { "'self'" } } }, {} }, script_hash, "p",
            "default-src 'self'; script-src 'self' 'sha256-S'", "p" },
        { "each placeholder its own nonce, then the hashes; 'self' added", { Directives { { "script-src", { "https://cdn.test" } } }, {} }, script_hash,
            "<script nonce=\"" + sn + "\"></script><script nonce=\"" + sn + "\"></script>",
            "script-src https://cdn.test 'self' 'nonce-101' 'nonce-102' 'sha256-S'", "<script nonce=\"101\"></script><script nonce=\"102\"></script>" },
        { "a missing directive is created", { Directives { { "default-src", { "'self'" } } }, {} }, script_hash, "",
            "default-src 'self'; script-src 'self' 'sha256-S'", "" },
        { "nothing to add leaves the policy as configured", { Directives { { "object-src", { "'none'" } } }, {} }, {}, "p", "object-src 'none'", "p" },
        { "left unmodified: no hashes, placeholders stay", { Directives { { "script-src", { "'self'" } }, { "style-src", { "'unsafe-inline'" } } }, { "script-src", "style-src" } }, both,
            sn + tn, "script-src 'self'; style-src 'unsafe-inline'", sn + tn },
        { "style-src gets style hashes when allowed", { Directives { { "style-src", { "'unsafe-inline'" } } }, { "script-src" } }, both,
            "<style nonce=\"" + tn + "\">", "style-src 'unsafe-inline' 'self' 'nonce-101' 'sha256-T'", "<style nonce=\"101\">" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Restarted for each case and raised before use, so the first placeholder gets 101 and the
        // second 102.
        std::uint64_t next = 100;
        std::string page = c.page;
        EXPECT_EQ(page_policy(c.policy, c.hashes, page, [&] { return ++next; }), c.header);
        EXPECT_EQ(page, c.served_page);
    }
    // Real nonces differ per placeholder.
    std::string page = sn + " " + sn;
    page_policy({ Directives { { "script-src", {} } }, {} }, {}, page);
    auto const space = page.find(' ');
    EXPECT_NE(page.substr(0, space), page.substr(space + 1));
    EXPECT_EQ(page.find(sn), std::string::npos);
}
