/*
 * Drives the updater's commands against a HotswapState built over a temporary version store, and
 * checks four things together: the JSON answer, the files on disk, the events sent and the
 * directory being served. The usual path is to install versions, point `current` at one, build a
 * state that agrees with it, set a pending manifest and activate. Activation moves the pointer and
 * the shared live directory, which HotswapAssets reads on each lookup, so serving changes without
 * a new asset object. Later tests poison the locks by throwing while they are held, and run
 * lookups in parallel with activations.
 */
#include "test_support.h"
#include "updater/hotswap_assets.h"
#include "updater/hotswap_commands.h"

#include <atomic>
#include <stdexcept>
#include <thread>

namespace tovix::updater {
namespace {

using namespace testing;

class CommandsTest : public ::testing::Test {
protected:
    TempDir temp;
    // Declared after temp because members are initialised in order and this one reads temp's path.
    fs::path base { temp.path() };
    LogCapture log;
    // Event name and JSON payload in the order sent. The sink set in make_state writes here
    // through the fixture, so a state must not outlive it.
    std::vector<std::pair<std::string, std::string>> events;

    // Builds the in-memory side only and puts nothing on disk, so a test can make a state that
    // disagrees with the store, such as one naming a sequence that was not installed. Sequence 0
    // means embedded assets: no version and no live directory.
    std::unique_ptr<HotswapState> make_state(std::uint64_t current_sequence = 0,
        RollbackPolicy policy = RollbackPolicy::LatestConfirmed, bool with_store = true)
    {
        HotswapStateInit init;
        init.pubkey = "KEY";
        init.binary_version = "1.0.6";
        if (with_store)
            init.base_dir = base;
        init.rollback_policy = policy;
        init.current_sequence = current_sequence;
        if (current_sequence != 0) {
            init.current_version = "1.0.6-ota." + std::to_string(current_sequence);
            init.live_dir = std::make_shared<LiveDir>(base / ("seq-" + std::to_string(current_sequence)));
        }
        auto state = std::make_unique<HotswapState>(std::move(init));
        state->set_event_sink([this](std::string_view name, std::string const& payload) {
            events.emplace_back(std::string(name), payload);
        });
        return state;
    }

    static std::optional<fs::path> live(HotswapState& state)
    {
        std::optional<fs::path> directory;
        // Copies the value out, since the reference is only meant to be used inside the callback.
        state.live_dir->read([&](auto const& value) { directory = value; });
        return directory;
    }

    static HotswapManifest manifest(std::uint64_t sequence)
    {
        HotswapManifest record;
        record.version = "1.0.6-ota." + std::to_string(sequence);
        record.sequence = sequence;
        record.url = "https://u/b.tar.gz";
        record.signature = "sig";
        record.min_binary_version = "1.0.6";
        return record;
    }
};

TEST_F(CommandsTest, NotifyReadyConfirmsTheServedVersion)
{
    auto record = meta(5, false);
    // A count other than zero, so that the reset to 0 on confirmation can be told from a value
    // that was zero all along.
    record.unconfirmed_launch_count = 1;
    install_version(base, record);
    ::chmod((base / "seq-5" / "hotswap-meta.json").c_str(), 0644);
    auto state = make_state(5);

    EXPECT_EQ(hotswap_notify_ready(*state), "null");
    auto confirmed = read_version_meta(base / "seq-5");
    ASSERT_TRUE(confirmed);
    EXPECT_TRUE(confirmed->confirmed);
    EXPECT_EQ(confirmed->unconfirmed_launch_count, 0u);
    // Confirming rewrites the metadata file. The mode set by chmod above must survive that, even
    // where the new content goes through a replacement file.
    EXPECT_EQ(fs::status(base / "seq-5" / "hotswap-meta.json").permissions() & fs::perms::mask,
        fs::perms(0644));
    EXPECT_EQ(events, (decltype(events) { { "hotswap://lifecycle",
                          R"({"event":"ready-confirmed","version":"1.0.6-ota.5","sequence":5,"error":null})" } }));
    EXPECT_TRUE(log.contains("[hotswap] Sequence 5 confirmed as ready"));

    // Again on a confirmed version: same content, same event.
    EXPECT_EQ(hotswap_notify_ready(*state), "null");
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(CommandsTest, NotifyReadyOnEmbeddedOrWithoutMetaChangesNothing)
{
    install_version(base, meta(5, false));
    auto embedded = make_state(0);
    EXPECT_EQ(hotswap_notify_ready(*embedded), "null");
    EXPECT_FALSE(read_version_meta(base / "seq-5")->confirmed);

    // The state claims sequence 6 but the store has only seq-5. Confirming must answer null
    // without creating seq-6 just to hold metadata.
    auto missing = make_state(6);
    EXPECT_EQ(hotswap_notify_ready(*missing), "null");
    EXPECT_FALSE(fs::exists(base / "seq-6"));
    EXPECT_TRUE(events.empty());
}

TEST_F(CommandsTest, RollbackWithoutPointerAnswersInactive)
{
    // With no version to return to, the rollback still succeeds and still sends its event. The two
    // payloads differ: the answer gives sequence 0, the event gives null.
    auto state = make_state(0);
    EXPECT_EQ(hotswap_rollback(*state), R"({"version":null,"sequence":0,"binary_version":"1.0.6","active":false})");
    EXPECT_EQ(events, (decltype(events) { { "hotswap://lifecycle",
                          R"({"event":"rollback","version":null,"sequence":null,"error":null})" } }));

    // Without a base directory there is no store to read, and the answer is the same as for an
    // empty one.
    auto no_store = make_state(0, RollbackPolicy::LatestConfirmed, false);
    EXPECT_EQ(hotswap_rollback(*no_store), R"({"version":null,"sequence":0,"binary_version":"1.0.6","active":false})");
}

TEST_F(CommandsTest, RollbackMovesStateAndServedDirectory)
{
    // Sequence 9 is confirmed and newer than the served 7. It is there to be passed over: this
    // policy looks below the current sequence and takes 5, where LatestConfirmed would take 9.
    install_version(base, meta(9, true));
    install_version(base, meta(7, false));
    install_version(base, meta(5, true));
    point_at(base, "seq-7");
    auto state = make_state(7, RollbackPolicy::ImmediatePreviousConfirmed);

    EXPECT_EQ(hotswap_rollback(*state),
        R"({"version":"1.0.6-ota.5","sequence":5,"binary_version":"1.0.6","active":true})");
    EXPECT_EQ(live(*state), base / "seq-5");
    EXPECT_EQ(hotswap_current_version(*state),
        R"({"version":"1.0.6-ota.5","sequence":5,"binary_version":"1.0.6","active":true})");
    EXPECT_EQ(events.back().second, R"({"event":"rollback","version":"1.0.6-ota.5","sequence":5,"error":null})");
    // The version left behind is deleted, so it cannot be chosen again.
    EXPECT_FALSE(fs::exists(base / "seq-7"));
}

TEST_F(CommandsTest, ActivateNeedsAPendingDownloadedUpdate)
{
    auto state = make_state(0);
    auto none = hotswap_activate(*state);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no pending update \u2014 call check first");

    // The manifest is pending but seq-8 was not installed, which is the state between check and
    // download.
    ASSERT_TRUE(state->pending.set(manifest(8)));
    auto not_downloaded = hotswap_activate(*state);
    ASSERT_FALSE(not_downloaded);
    EXPECT_EQ(not_downloaded.error().message(),
        "configuration error: update not downloaded yet \u2014 call download first");
    EXPECT_FALSE(fs::exists(base / "current"));
    // A refused activation leaves the pending update in place, so a download followed by another
    // activation can still use it.
    EXPECT_TRUE(state->pending.get().value().has_value());
    EXPECT_TRUE(events.empty());
}

TEST_F(CommandsTest, ActivateSwitchesPointerCleansUpAndSwapsServing)
{
    for (std::uint64_t sequence : { 5, 6, 7 })
        install_version(base, meta(sequence, true));
    install_version(base, meta(8, false));
    // Stands for a download that was broken off. Activation is expected to clear it, although its
    // sequence 9 is not the one being activated.
    fs::create_directories(base / ".tmp-seq-9");
    point_at(base, "seq-7");
    auto state = make_state(7);
    // Sets the channel field. Activation carries it into current_channel, which is checked near
    // the end.
    ASSERT_TRUE(state->channel.set("beta"));
    EmbeddedAssetTable nothing_embedded;
    nothing_embedded.lookup = [](std::string_view) { return std::optional<EmbeddedAsset> {}; };
    // Shares the state's LiveDir rather than a copy of its path, which is why the same object
    // answers with version 7 here and version 8 after the activation.
    HotswapAssets assets(nothing_embedded, state->live_dir);
    EXPECT_EQ(assets.get("/index.html"), Bytes(std::string_view("<p>1.0.6-ota.7</p>").begin(), std::string_view("<p>1.0.6-ota.7</p>").end()));

    ASSERT_TRUE(state->pending.set(manifest(8)));
    EXPECT_EQ(hotswap_activate(*state), "\"1.0.6-ota.8\"");
    EXPECT_EQ(read_file(base / "current"), "seq-8");
    EXPECT_EQ(live(*state), base / "seq-8");
    auto served = assets.get("/index.html");
    ASSERT_TRUE(served);
    EXPECT_EQ(std::string(served->begin(), served->end()), "<p>1.0.6-ota.8</p>");
    EXPECT_FALSE(fs::exists(base / ".tmp-seq-9"));
    EXPECT_FALSE(fs::exists(base / "seq-5")); // kept: current 8, target 7
    EXPECT_FALSE(fs::exists(base / "seq-6"));
    EXPECT_EQ(events, (decltype(events) { { "hotswap://lifecycle",
                          R"({"event":"apply","version":"1.0.6-ota.8","sequence":8,"error":null})" } }));
    EXPECT_EQ(hotswap_current_version(*state),
        R"({"version":"1.0.6-ota.8","sequence":8,"binary_version":"1.0.6","active":true})");
    EXPECT_EQ(state->current_channel.get().value(), "beta");

    // Success used up the pending manifest, so a second call fails as if no check had been made.
    auto again = hotswap_activate(*state);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "no pending update \u2014 call check first");
}

TEST_F(CommandsTest, PoisonedLockFailsTheCommand)
{
    auto state = make_state(0);
    try {
        // The handle must still be alive when the exception passes: its destruction during
        // unwinding is what marks the lock as poisoned. A handle released before the throw would
        // leave the lock usable.
        auto handle = state->current_sequence.lock().value();
        throw std::runtime_error("holder ended abnormally");
    } catch (std::runtime_error const&) {
    }
    // All three commands need current_sequence, so each has to report the poisoned lock as an
    // error rather than throw or answer with a doubtful value.
    for (auto* command : { &hotswap_notify_ready, &hotswap_current_version, &hotswap_rollback }) {
        auto answer = (*command)(*state);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), "internal state error: lock poisoned");
    }
    // Other fields are unaffected.
    EXPECT_EQ(hotswap_get_config(*state), R"({"channel":null,"endpoint":null,"headers":{}})");
}

TEST_F(CommandsTest, PoisonedLiveDirectoryServesEmbeddedOnly)
{
    install_version(base, meta(5, true));
    auto state = make_state(5);
    EmbeddedAssetTable embedded;
    embedded.lookup = [](std::string_view key) -> std::optional<EmbeddedAsset> {
        if (key == "/index.html")
            return EmbeddedAsset { Bytes { 'e' }, "" };
        return std::nullopt;
    };
    HotswapAssets assets(embedded, state->live_dir);
    try {
        // An exception leaving the read callback poisons the cell. The lookup below then answers
        // 'e' from the embedded table, although seq-5 is installed and has its own index page.
        state->live_dir->read([](auto const&) { throw std::runtime_error("reader ended abnormally"); });
    } catch (std::runtime_error const&) {
    }
    EXPECT_EQ(assets.get("/index.html"), Bytes { 'e' });
    // A swap into a poisoned cell is no error, and the cell keeps its value.
    EXPECT_TRUE(swap_live_asset_dir(*state, manifest(5)));
}

}
}

namespace tovix::updater {
namespace {

using namespace testing;

TEST(ConcurrentServing, LookupsSeeWholeVersionsWhileActivationsRun)
{
    TempDir temp;
    // Both versions are confirmed, so whichever one is active, the other is the rollback target
    // and survives the cleanup after activation. The rounds can therefore switch back and forth
    // without installing again.
    install_version(temp.path(), meta(1, true));
    install_version(temp.path(), meta(2, true));
    HotswapStateInit init;
    init.binary_version = "1.0.6";
    init.base_dir = temp.path();
    init.live_dir = std::make_shared<LiveDir>(temp.path() / "seq-1");
    HotswapState state(std::move(init));
    EmbeddedAssetTable embedded;
    embedded.lookup = [](std::string_view) { return std::optional<EmbeddedAsset> {}; };
    HotswapAssets assets(embedded, state.live_dir);

    std::atomic<bool> done { false };
    std::atomic<int> unexpected { 0 };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                auto page = assets.get("/index.html");
                // A missing page becomes an empty string and is counted as unexpected. The
                // embedded table is empty, so a lookup that found neither version during a switch
                // would show up here.
                std::string text = page ? std::string(page->begin(), page->end()) : "";
                if (text != "<p>1.0.6-ota.1</p>" && text != "<p>1.0.6-ota.2</p>")
                    unexpected.fetch_add(1);
                (void)hotswap_current_version(state);
            }
        });
    }
    // round % 2 + 1 gives 1, 2, 1, 2 and so on. The last round is 9, which gives 2, hence the
    // final pointer seq-2.
    for (int round = 0; round < 10; ++round) {
        HotswapManifest next { "1.0.6-ota." + std::to_string(round % 2 + 1), std::uint64_t(round % 2 + 1), "https://u",
            "s", "1.0.6", {}, {}, {}, {} };
        // Set in every round, because a successful activation consumes the pending manifest.
        ASSERT_TRUE(state.pending.set(next));
        ASSERT_TRUE(hotswap_activate(state));
        ASSERT_TRUE(hotswap_notify_ready(state));
    }
    // The readers loop until this is set, so it has to come before the joins.
    done.store(true);
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(read_file(temp.path() / "current"), "seq-2");
}

}
}
