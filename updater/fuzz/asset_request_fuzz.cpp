// Paths of the front end's scheme requests, answered from a downloaded
// version's folder: no path, spelling or link inside the folder reaches a
// file outside it, and every unknown path gets the page.

#include "tests/fuzz/scratch_tree.h"
#include "updater/hotswap_assets.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

using namespace tovix::updater;
namespace fs = std::filesystem;

namespace {

// Stands in both files outside the version folder, so finding it in an answer proves that a lookup
// got out.
constexpr std::string_view s_secret = "OUTSIDE-THE-VERSION";

// A version folder beside a folder it must never serve from.
struct Fixture {
    tovix::fuzz::ScratchTree tree { "tovix-asset-fuzz" };
    std::unique_ptr<HotswapAssets> assets;

    Fixture()
    {
        auto version = tree.root() / "seq-3";
        tree.put("seq-3/index.html", "<p>page</p>");
        tree.put("seq-3/about.html", "about");
        tree.put("seq-3/app.js", "app");
        tree.put("seq-3/docs/index.html", "docs");
        tree.put("seq-3/assets/a b.css", "css");
        tree.put("secret/s.js", s_secret);
        tree.put("secret.html", s_secret);
        // Three links to try: a directory link and a file link that lead outside, and one whose
        // target does not exist.
        fs::create_directory_symlink("../secret", version / "out");
        fs::create_symlink("../secret/s.js", version / "s.js");
        fs::create_symlink("/nonexistent", version / "dangling.js");
        EmbeddedAssetTable embedded;
        // The embedded side knows only the page, whose body is the single byte "e", so it can
        // never contain the marker.
        embedded.lookup = [](std::string_view key) -> std::optional<EmbeddedAsset> {
            if (key != "/index.html")
                return std::nullopt;
            return EmbeddedAsset { { 'e' }, {} };
        };
        assets = std::make_unique<HotswapAssets>(std::move(embedded), std::make_shared<LiveDir>(version));
    }
};

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // Built once and reused by every run, as serve is const and the tree is not changed
    // afterwards.
    static Fixture fixture;
    std::string_view text(reinterpret_cast<char const*>(data), size);

    auto answer = fixture.assets->serve(text);
    std::string_view body(reinterpret_cast<char const*>(answer.body.data()), answer.body.size());
    // Any status but 200 is a failure, because the embedded page is there for paths that match
    // nothing.
    if (answer.status != 200 || body.find(s_secret) != std::string_view::npos)
        std::abort();

    if (auto relative = validate_asset_key(text)) {
        // A leading slash must be caught before the join below: appending an absolute path would
        // replace "/v" instead of extending it.
        if (relative->empty() || relative->front() == '/' || relative->find('\0') != std::string::npos)
            std::abort();
        // Normalizing resolves the dots in the text alone, so "docs//a" becomes "/v/docs/a" and is
        // "docs/a" relative to "/v". A first component of ".." would mean the key climbed out.
        auto joined = (fs::path("/v") / *relative).lexically_normal();
        auto inside = joined.lexically_relative("/v");
        if (inside.empty() || *inside.begin() == "..")
            std::abort();
    }
    (void)tovix::config::mime_type_for(text);
    return 0;
}
