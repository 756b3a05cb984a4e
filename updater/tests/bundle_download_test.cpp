// Downloading and installing the pending update from the fake update host:
// events, signature refusals with nothing left on disk, the version
// directory and its meta, and replacing a version that is being served.

#include "updater/bundle_download.h"

#include "tovix-api/src/stream/streaming_http.h"
#include "tovix-api/tests/fake_service_fixture.h"
#include "updater/tests/test_signing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

namespace tovix::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs downloads against the fake host with a store in a temporary folder. A test publishes a
// bundle, downloads it, then looks at the answer, the events collected by the sink and the entries
// left in the store.
class BundleDownload : public api::test_support::ClockedServiceTest {
protected:
    // The client's own thread completes into the runtime, so it ends first.
    void TearDown() override
    {
        m_state.reset();
        m_http.reset();
        ClockedServiceTest::TearDown();
    }

    void SetUp() override
    {
        // A fatal assertion in the base leaves just the base's function, so the check below is
        // what stops this one from going on with a half-built service.
        ClockedServiceTest::SetUp();
        if (HasFatalFailure())
            return;
        // sodium_init answers 1 when the library is already initialised, as it is from the second
        // test on, so 0 and 1 both count as success.
        ASSERT_GE(sodium_init(), 0);
        m_http = MUST(api::StreamingHttp::create({}));
        // Has to exist before the first look at the store, because directory_iterator throws on a
        // missing folder.
        fs::create_directories(m_temp.path() / "store");
        make_state(m_key.public_text());
    }

    // A fresh state that trusts `pubkey`, with nothing served yet.
    void make_state(std::string pubkey)
    {
        HotswapStateInit init;
        init.binary_version = "1.0.6";
        init.pubkey = std::move(pubkey);
        init.base_dir = m_temp.path() / "store";
        init.live_dir = std::make_shared<LiveDir>();
        // With no retries, the single 503 scripted in a later test is enough to end a download in
        // an error.
        init.max_retries = 0;
        m_state = std::make_unique<HotswapState>(std::move(init));
        // The sink copies the name, which arrives as a view, and writes to this fixture's members.
        // That is why TearDown drops the state while the fixture still exists.
        m_state->set_event_sink([this](std::string_view name, std::string const& payload) {
            std::lock_guard guard(m_mutex);
            m_sent.push_back({ std::string(name), payload });
        });
    }

    // Publishes `bundle` signed with `signature` (the good one by default) as
    // the pending update; `query` goes on its address (the host's options).
    void publish(std::uint64_t sequence, std::string const& bundle, std::optional<std::string> signature = std::nullopt,
        std::string name = "b.tar.gz", std::string const& query = "")
    {
        // The host stores the bundle as base64 under `name`, and the manifest points to the same
        // name plus `query`. A failed assertion here ends this helper and not the calling test.
        ASSERT_TRUE(service().seed({ { "ota", { { "bundles", { { name, testing::base64(bundle) } } } } } }));
        // The default signature is made with `m_key`, so a test whose state trusts another key has
        // to pass its own.
        ASSERT_TRUE(m_state->pending.set(
            testing::published_manifest(sequence, service().url("/ota/bundles/" + name + query), signature.value_or(m_key.sign(bundle)))));
    }

    // Runs the whole download before returning. MUST unwraps the outer result alone; a refused
    // update stays in the returned answer for the test to examine.
    CommandAnswer download() { return MUST(runtime().block_on(hotswap_download(*m_state, *m_http, m_clock))); }

    struct SentEvent {
        std::string name;
        std::string payload;
    };

    // The events sent since the last look, as "<name> <payload>".
    std::vector<std::string> sent()
    {
        // The exchange empties the list under the lock, so the next look sees newer events alone.
        // The function below drains the same list: after a call to one, the other no longer finds
        // those events.
        std::lock_guard guard(m_mutex);
        std::vector<std::string> lines;
        for (auto const& event : std::exchange(m_sent, {}))
            lines.push_back(event.name + " " + event.payload);
        return lines;
    }

    // The lifecycle events sent since the last look, by their "event" value.
    std::vector<std::string> events()
    {
        std::lock_guard guard(m_mutex);
        std::vector<std::string> names;
        // Progress events are left out of the names but are dropped from the list all the same.
        for (auto const& event : std::exchange(m_sent, {}))
            if (event.name == s_lifecycle_event)
                names.push_back(json::parse(event.payload)["event"].get<std::string>());
        return names;
    }

    std::vector<std::string> store_entries()
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(m_temp.path() / "store"))
            names.push_back(entry.path().filename().string());
        // Directory order is unspecified, hence the sort. Temporary directories would be listed
        // too, so comparing with one expected name also shows that nothing else was left behind.
        std::sort(names.begin(), names.end());
        return names;
    }

    testing::TempDir m_temp;
    // The text is the key's id. Another test makes a second key with the same id to tell a wrong
    // id from a wrong key.
    testing::TestKey m_key { "KEYID-01" };
    std::shared_ptr<api::StreamingHttp> m_http;
    std::unique_ptr<HotswapState> m_state;
    // Held by the sink when it adds to `m_sent` and by the readers when they drain it.
    std::mutex m_mutex;
    std::vector<SentEvent> m_sent;
};

TEST_F(BundleDownload, ASignedBundleIsInstalledUnconfirmed)
{
    // The first entry is named "./index.html" and must end up as plain "index.html" in the version
    // directory.
    auto bundle = testing::make_bundle(m_temp, "f('./index.html', b'<p>seq 3</p>')\nf('assets/a.js', b'js')");
    publish(3, bundle);
    auto answer = download();
    ASSERT_TRUE(answer) << answer.error().message();
    // The answer is JSON text, so the quotation marks belong to it. The version joins the binary's
    // "1.0.6", "-ota." and the sequence 3.
    EXPECT_EQ(*answer, "\"1.0.6-ota.3\"");
    EXPECT_EQ(events(), (std::vector<std::string> { "download-start", "download-complete" }));
    EXPECT_EQ(store_entries(), std::vector<std::string> { "seq-3" });
    auto dir = m_temp.path() / "store" / "seq-3";
    EXPECT_EQ(testing::read_file(dir / "index.html"), "<p>seq 3</p>");
    auto meta = read_version_meta(dir).value();
    // Installing does not confirm a version: the stored meta starts out unconfirmed and records
    // the binary that installed it.
    EXPECT_FALSE(meta.confirmed);
    EXPECT_EQ(meta.installed_with_binary, "1.0.6");
}

// A bundle made as a release is: a real tar signed by Debian's minisign
// program, whose public key the state trusts. The legacy form the program
// also makes is refused first, leaving nothing behind.
TEST_F(BundleDownload, ABundleSignedByTheMinisignProgramIsInstalled)
{
    auto minisign = testing::MinisignProgram::find(m_temp.path());
    if (!minisign)
        GTEST_SKIP() << testing::s_minisign_missing;
    auto bundle = testing::make_bundle(m_temp, "f('index.html', b'<p>signed by minisign</p>')\nf('assets/app.js', b'js')");
    testing::write_file(m_temp.path() / "release.tar.gz", bundle);
    auto public_key = minisign->make_key();
    ASSERT_TRUE(public_key);
    auto signature = minisign->sign("release.tar.gz", "seq 12");
    // The third argument asks for the legacy form, made over the same file with the same key, so
    // the form alone decides between refusal and installation.
    auto legacy = minisign->sign("release.tar.gz", "seq 12", true);
    ASSERT_TRUE(signature && legacy);
    // Replaces the state with one that trusts the program's key. From here on the fixture's
    // default signature would be refused, so both publishes pass their own.
    make_state(*public_key);
    testing::LogCapture log;

    publish(12, bundle, *legacy);
    auto refused = download();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "signature verification failed: legacy signatures are not accepted");
    // A refused signature sends neither "download-complete" nor "download-error"; the start event
    // stands alone.
    EXPECT_EQ(events(), std::vector<std::string> { "download-start" });
    EXPECT_TRUE(store_entries().empty());

    // Uses sequence 12 again: a refused bundle does not use up its number.
    publish(12, bundle, *signature);
    auto answer = download();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "\"1.0.6-ota.12\"");
    EXPECT_EQ(events(), (std::vector<std::string> { "download-start", "download-complete" }));
    EXPECT_TRUE(log.contains("[hotswap] Signed bundle, trusted comment: seq 12"));
    EXPECT_EQ(store_entries(), std::vector<std::string> { "seq-12" });
    auto dir = m_temp.path() / "store" / "seq-12";
    // Directories are listed with a trailing slash. The meta file lies in the version directory
    // itself, beside the unpacked files.
    EXPECT_EQ(testing::tree(dir), (std::vector<std::string> { "assets/", "assets/app.js", "hotswap-meta.json", "index.html" }));
    EXPECT_EQ(testing::read_file(dir / "index.html"), "<p>signed by minisign</p>");
    HotswapMeta expected;
    expected.version = "1.0.6-ota.12";
    expected.sequence = 12;
    expected.min_binary_version = "1.0.0";
    expected.installed_with_binary = "1.0.6";
    EXPECT_EQ(read_version_meta(dir).value(), expected);
}

TEST_F(BundleDownload, RefusedSignaturesLeaveNothingOnDisk)
{
    auto bundle = testing::make_bundle(m_temp, "f('index.html', b'x')");
    testing::TestKey other("KEYID-02");
    // Carries the trusted key's id but is a different key, so it passes the id comparison and
    // fails at the signature itself.
    testing::TestKey same_id("KEYID-01");
    struct Case {
        char const* name;
        std::string signature;
        // The "tampered" case signs the bundle plus one byte while the host serves the bundle
        // unchanged. It ends in the same message as the wrong key, since both are a signature that
        // does not match.
        std::string text;
    } const cases[] = {
        { "legacy", m_key.sign(bundle, false), "legacy signatures are not accepted" },
        { "wrong key id", other.sign(bundle), "the signature was made with another key" },
        { "wrong key", same_id.sign(bundle), "the signature does not match the bundle" },
        { "tampered", m_key.sign(bundle + "x"), "the signature does not match the bundle" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        publish(4, bundle, c.signature);
        auto refused = download();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), HotswapError::Kind::Signature);
        EXPECT_EQ(refused.error().message(), "signature verification failed: " + c.text);
        EXPECT_EQ(events(), std::vector<std::string> { "download-start" });
        EXPECT_TRUE(store_entries().empty());
    }
}

// Hostile entries come after a verified transfer: the refusal names the
// entry, and neither the version nor its temporary directory stays, even
// when files were already unpacked before the entry.
TEST_F(BundleDownload, HostileBundlesAreRefusedAndLeaveTheStoreEmpty)
{
    // An absolute name into this test's own folder, so a fault cannot write elsewhere.
    auto outside = m_temp.path() / "outside";
    // Created up front because the emptiness check at the end of each round would throw on a
    // missing folder.
    fs::create_directories(outside);
    auto absolute = (outside / "x").string();
    struct Case {
        // Script lines for the bundle maker: f adds a regular file, e an entry of the given tar
        // type.
        std::string entries;
        // The link and the device are refused by name here, although entries of these types with
        // harmless names are merely skipped, as the next test shows. The name "." is refused as
        // well, since it stands for the destination itself and not for a file in it.
        std::string text;
    } const cases[] = {
        { "f('index.html')\nf('../x')", "unsafe path component in archive: ../x" },
        { "f('index.html')\nf('assets/a.js')\nf('a/../../x')", "unsafe path component in archive: a/../../x" },
        { "f('index.html')\nf('" + absolute + "')", "absolute path in archive: " + absolute },
        { "f('index.html')\ne('../up', tarfile.SYMTYPE, '" + outside.string() + "')", "unsafe path component in archive: ../up" },
        { "f('index.html')\ne('../dev', tarfile.CHRTYPE)", "unsafe path component in archive: ../dev" },
        { "f('index.html')\nf('.')", "path escapes destination: ." },
    };
    std::uint64_t sequence = 10;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.entries);
        publish(sequence++, testing::make_bundle(m_temp, c.entries));
        auto refused = download();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "extraction failed: " + c.text);
        // "download-complete" reports the transfer, not the installation: it is sent even though
        // unpacking then fails.
        EXPECT_EQ(events(), (std::vector<std::string> { "download-start", "download-complete" }));
        EXPECT_TRUE(store_entries().empty()) << ::testing::PrintToString(store_entries());
        EXPECT_TRUE(fs::is_empty(outside));
        // Looks one level above the store, where an entry that climbed out of it would land.
        EXPECT_FALSE(fs::exists(m_temp.path() / "x"));
    }
}

// No link is ever made, so nothing is written through one, and devices and
// FIFOs are skipped: the version holds the regular files alone.
TEST_F(BundleDownload, LinksAndDevicesAreNotInstalled)
{
    auto outside = m_temp.path() / "outside";
    testing::write_file(outside / "secret", "kept");
    // Two entries are followed by a file that would pass through them. If the symbolic link were
    // made, "to-outside/planted" would land in the outer folder; if the hard link were made,
    // writing "secret" would change the outer file.
    auto bundle = testing::make_bundle(m_temp,
        "f('index.html', b'<p>ok</p>')\n"
        "e('to-outside', tarfile.SYMTYPE, '" + outside.string() + "')\n"
        "f('to-outside/planted', b'through the link')\n"
        "e('secret', tarfile.LNKTYPE, '" + (outside / "secret").string() + "')\n"
        "f('secret', b'overwritten')\n"
        "e('dev/null', tarfile.CHRTYPE)\n"
        "e('disk', tarfile.BLKTYPE)\n"
        "e('fifo', tarfile.FIFOTYPE)\n");
    publish(8, bundle);
    auto answer = download();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(events(), (std::vector<std::string> { "download-start", "download-complete" }));
    EXPECT_EQ(store_entries(), std::vector<std::string> { "seq-8" });
    auto dir = m_temp.path() / "store" / "seq-8";
    // "to-outside/" is an ordinary directory made for the file below it. "dev/" remains as the
    // parent of the skipped device, and the device itself is absent.
    EXPECT_EQ(testing::tree(dir), (std::vector<std::string> { "dev/", "hotswap-meta.json", "index.html", "secret", "to-outside/",
                                      "to-outside/planted" }));
    EXPECT_EQ(testing::read_file(dir / "secret"), "overwritten");
    EXPECT_EQ(testing::tree(outside), std::vector<std::string> { "secret" });
    // Together with the listing above, this shows that the outer folder gained no file and that
    // its one file kept its content.
    EXPECT_EQ(testing::read_file(outside / "secret"), "kept");
}

TEST_F(BundleDownload, RefusalsBeforeAndAfterTheTransfer)
{
    auto bundle = testing::make_bundle(m_temp, "f('index.html', b'x')");
    // Nothing has been published yet, so the download ends before any request and the message asks
    // for a check first.
    auto none = download();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no pending update \u2014 call check first");

    // The content is still a gzipped tar, so the refusal rests on the name in the address, and the
    // capitals show that case does not matter. It comes after the transfer, hence both events.
    publish(5, bundle, std::nullopt, "b.ZIP");
    auto zip = download();
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().message(), "extraction failed: bundle is a .zip but the 'zip' feature is not enabled");
    EXPECT_EQ(events(), (std::vector<std::string> { "download-start", "download-complete" }));
    EXPECT_TRUE(store_entries().empty());

    // An older sequence than the one served, on the same channel.
    ASSERT_TRUE(m_state->current_sequence.set(6));
    // The state serves 6 and the bundle is 6 as well, so an equal number is refused, not just a
    // lower one. The check runs before the transfer, which is why no event is sent.
    publish(6, bundle);
    auto replay = download();
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().kind(), HotswapError::Kind::Version);
    EXPECT_TRUE(events().empty());
    // A channel switch may install it.
    ASSERT_TRUE(m_state->channel.set(std::string("beta")));
    // Nothing is published again, so this also shows that the pending update survives the refusal
    // above. The failing download below still uses it after this success.
    EXPECT_TRUE(download());

    ASSERT_TRUE(service().script("GET /ota/bundles/b.tar.gz", json { { "status", 503 } }));
    auto failed = download();
    ASSERT_FALSE(failed);
    // The list was not drained after the successful download, so the first two names belong to
    // that one and the last two to the 503.
    EXPECT_EQ(events(), (std::vector<std::string> { "download-start", "download-complete", "download-start", "download-error" }));
}

// The page follows a download by these payloads, so they are checked as
// sent: the running count and the announced length, or null without one.
TEST_F(BundleDownload, ProgressCarriesTheCountAndTheLengthOrNull)
{
    // Random bytes do not shrink in the gzip stream: several pieces of progress.
    auto bundle = testing::make_bundle(m_temp, "f('index.html')\nf('noise.bin', __import__('os').urandom(300000))");
    // Counts and total refer to the compressed bundle as transferred, not to the unpacked files.
    auto size = std::to_string(bundle.size());
    std::uint64_t sequence = 20;
    for (auto const& transfer : testing::s_bundle_transfers) {
        SCOPED_TRACE(transfer.query);
        // Spliced into the expected JSON as it stands: digits for an announced length, the bare
        // word null without one.
        auto total = transfer.announces_length ? size : "null";
        publish(sequence, bundle, std::nullopt, "b.tar.gz", transfer.query);
        ASSERT_TRUE(download());
        auto lines = sent();
        // The least that can arrive is the start, one progress event and the completion.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines.front(), testing::lifecycle_line("download-start", sequence));
        EXPECT_EQ(lines.back(), testing::lifecycle_line("download-complete", sequence));
        std::regex const progress(R"(hotswap://download-progress \{"downloaded":([0-9]+),"total":)" + total + R"(\})");
        std::uint64_t previous = 0;
        // Skips the first and last line, which are the lifecycle events checked above. Whatever
        // lies between has to be progress, since another event would fail the match.
        for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(lines[i], match, progress)) << lines[i];
            auto downloaded = std::stoull(match[1].str());
            // Counts must grow strictly, so a repeated count fails. Starting from 0 also rules out
            // a first event that reports nothing received.
            EXPECT_GT(downloaded, previous);
            previous = downloaded;
        }
        // The last progress event reaches the full size, even when the host announced no length.
        EXPECT_EQ(lines[lines.size() - 2], testing::progress_line(size, total));
        ++sequence;
    }
}

TEST_F(BundleDownload, ReplacingTheServedVersionNeverLeavesItMissing)
{
    publish(7, testing::make_bundle(m_temp, "f('index.html', b'old')"));
    // The version has to be in place before the reader starts, or its absence at the beginning
    // would be counted as a gap.
    ASSERT_TRUE(download());
    auto dir = m_temp.path() / "store" / "seq-7";
    ASSERT_TRUE(m_state->channel.set(std::string("beta")));
    publish(7, testing::make_bundle(m_temp, "f('index.html', b'new')"));

    std::atomic<bool> stop { false };
    std::atomic<int> missing { 0 };
    // Polls without a pause while the main thread replaces the version, so that even a short gap
    // between removing the old directory and placing the new one can be noticed.
    std::thread reader([&] {
        while (!stop)
            if (!fs::exists(dir / "index.html"))
                ++missing;
    });
    // The pending update stays set, so it is installed five times: the first round swaps "old" for
    // "new", and the others replace the new version with itself.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(download());
    // Has to be set before the join, which would otherwise wait forever. The count is read once
    // the reader has ended.
    stop = true;
    reader.join();
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(testing::read_file(dir / "index.html"), "new");
    // Neither the replaced directory nor a temporary one may remain beside the version.
    EXPECT_EQ(store_entries(), std::vector<std::string> { "seq-7" });
    // The meta is replaced along with the files: it names the channel set before the second
    // publish.
    EXPECT_EQ(read_version_meta(dir)->channel, "beta");
}

}
}
