// Installing, activating and confirming front ends under SIGKILL at random
// points: "current" always names a whole installed version with a readable
// meta, and the next start leaves no temporary in the store.

#include "updater/bundle_download.h"
#include "updater/hotswap_commands.h"
#include "updater/hotswap_state.h"
#include "updater/launch_check.h"
#include "updater/live_dir.h"
#include "updater/version_store.h"

#include "test_signing.h"
#include "test_support.h"
#include "tests/kill_rounds/kill_rounds.h"

#include <gtest/gtest.h>

using namespace tovix;
using namespace tovix::updater;
namespace fs = std::filesystem;

namespace {

// One mebibyte. The page generator and the whole-page check below must be given the same size, or
// a good page would count as torn.
constexpr std::size_t s_page_size = 1 << 20;

TEST(VersionStoreCrash, CurrentNamesAWholeVersionAndStartRemovesLeftovers)
{
    updater::testing::TempDir temp;
    auto base = temp.path() / "store";
    fs::create_directories(base);
    // Two bundles whose page tells which it is; sequences climb every install.
    std::vector<std::string> bundles;
    // Page 1 lands in bundles[0] and page 2 in bundles[1]; install picks by sequence % 2, so
    // neighbouring sequences carry different pages.
    for (std::uint64_t page = 1; page <= 2; ++page) {
        updater::testing::write_file(temp.path() / "page", crash::generation_content(page, s_page_size));
        // Each call overwrites the same bundle.tar.gz, so the returned bytes are what keeps the
        // first bundle.
        bundles.push_back(updater::testing::make_bundle(temp,
            "t.add('" + (temp.path() / "page").string() + "', arcname='index.html')\nf('assets/a.js', b'js')"));
    }
    auto state_for = [&] {
        HotswapStateInit init;
        init.binary_version = "1.0.6";
        init.base_dir = base;
        init.live_dir = std::make_shared<LiveDir>();
        return std::make_unique<HotswapState>(std::move(init));
    };
    auto install = [&](HotswapState& state, std::uint64_t sequence) {
        HotswapManifest manifest;
        manifest.version = "1.0.6-ota." + std::to_string(sequence);
        manifest.sequence = sequence;
        manifest.url = "https://u/b.tar.gz";
        manifest.min_binary_version = "1.0.0";
        // The sequence also decides the bundle: 7 takes bundles[1], which holds page 2.
        auto directory = install_bundle(state, manifest, bundles[sequence % 2], std::nullopt);
        // The steps depend on each other in this order, and the first failure ends the chain, so
        // the directory is read only after a successful install.
        return directory && activate_installed_version(state, manifest, *directory) && hotswap_notify_ready(state);
    };
    {
        // This install runs to its end before any kill, so every round has at least one version to
        // fall back on.
        auto state = state_for();
        ASSERT_TRUE(install(*state, 1));
    }
    std::uint64_t first_sequence = 2;
    std::uint64_t newest = 1;
    int leftovers_seen = 0;
    crash::run_kill_rounds({ .seed = 39, .longest_delay = std::chrono::milliseconds(120) }, [&](std::uint64_t generation) {
        // Built at the first call in a process and reused by later calls there, so one state lives
        // through many installs.
        static auto state = state_for();
        return install(*state, first_sequence + generation);
    }, [&](int) {
        // Counted before startup_check, which clears these names away.
        for (auto const& name : crash::file_names(base))
            leftovers_seen += name.starts_with(".tmp-seq-") || name == "current.tmp";
        auto served = startup_check(base, "1.0.6", {});
        ASSERT_TRUE(served) << "no version is served";
        for (auto const& name : crash::file_names(base))
            EXPECT_TRUE(name == "current" || name.starts_with("seq-")) << name;
        for (auto const& version : list_versions(base))
            EXPECT_FALSE(fs::exists(version.path / "hotswap-meta.json.tmp")) << version.name;
        auto meta = read_version_meta(*served);
        ASSERT_TRUE(meta);
        // The directory name and the sequence in its meta are written separately, so they are
        // compared here.
        EXPECT_EQ(served->filename(), "seq-" + std::to_string(meta->sequence));
        auto page = crash::read_file(*served / "index.html");
        ASSERT_TRUE(page);
        auto which = crash::whole_generation(*page, s_page_size);
        ASSERT_TRUE(which) << "the served page is torn";
        // Sequence 1002 took bundles[0], so its page must be 1002 % 2 + 1 = 1.
        EXPECT_EQ(*which, meta->sequence % 2 + 1) << "the page is not the bundle of its sequence";
        EXPECT_EQ(crash::read_file(*served / "assets/a.js"), "js");
        // Equal is allowed because a kill may come before the round activates anything; going back
        // to an older version is not.
        EXPECT_GE(meta->sequence, newest);
        newest = meta->sequence;
        // The next child installs above everything so far.
        first_sequence = newest + 1000;
    });
    // These two totals show that the rounds tested something: some killed runs had activated a
    // version, and some were stopped halfway.
    EXPECT_GT(newest, 1u);
    EXPECT_GT(leftovers_seen, 0);
}

}
