// The update check over HTTPS against the fake update host, on a clock only
// the test moves.

#include "updater/update_check.h"

#include "tovix-api/tests/fake_service_fixture.h"
#include "updater/tests/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

namespace tovix::updater {
namespace {

using nlohmann::json;
using testing::LogCapture;

// The manifest as the host serves it. manifest(3) has version "1.0.6-ota.3"; a given version is
// used unchanged, even one that is not semver.
json manifest(std::uint64_t sequence, std::string version = "", std::string min_binary = "1.0.0")
{
    return { { "version", version.empty() ? "1.0.6-ota." + std::to_string(sequence) : version }, { "sequence", sequence },
        { "url", "https://example.test/b.tar.gz" }, { "signature", "sig" }, { "min_binary_version", min_binary },
        { "notes", "n" }, { "bundle_size", 10 } };
}

// Drives hotswap_check with a real resolver against the fake host. make_state builds the state and
// its resolver as a pair, and a test may call it again to start over with another configuration.
// Events gather in m_events until events() takes them.
class UpdateCheck : public api::test_support::ClockedServiceTest {
protected:
    // The resolver's client thread completes into the runtime, so it ends first.
    void TearDown() override
    {
        m_resolver.reset();
        m_state.reset();
        ClockedServiceTest::TearDown();
    }

    void SetUp() override
    {
        ClockedServiceTest::SetUp();
        // A fatal failure in the base only returns from the base's SetUp, so it has to be asked
        // for here before the service is used.
        if (HasFatalFailure())
            return;
        make_state({});
    }

    void make_state(HotswapStateInit init)
    {
        // An empty version is filled in unless m_empty_binary asks to keep it.
        if (init.binary_version.empty() && !m_empty_binary)
            init.binary_version = "1.0.6";
        // The endpoint is replaced whatever the caller passed; other resolver settings, such as
        // headers, stay.
        init.resolver.endpoint = service().url("/ota/{{channel}}/latest.json");
        init.live_dir = std::make_shared<LiveDir>();
        m_state = std::make_unique<HotswapState>(std::move(init));
        m_state->set_event_sink([this](std::string_view name, std::string const& payload) {
            std::lock_guard guard(m_mutex);
            m_events.push_back(std::string(name) + " " + payload);
        });
        // Created after the state because it takes its configuration from there. With m_clock, its
        // timeout runs only when the test advances the time.
        m_resolver = MUST(HttpUpdateCheckResolver::create(m_state->resolver, m_clock));
    }

    // Manifests are keyed by channel; an entry is either a manifest or a status to answer with. An
    // empty object leaves every channel unpublished.
    void seed(json manifests) { ASSERT_TRUE(service().seed({ { "ota", { { "manifests", std::move(manifests) } } } })); }

    // MUST unwraps only the result of block_on; the command's own failure stays in the answer for
    // the test to examine.
    CommandAnswer check() { return MUST(runtime().block_on(hotswap_check(*m_state, *m_resolver))); }

    std::vector<std::string> events()
    {
        std::lock_guard guard(m_mutex);
        // Taking the events also empties the list, so each expectation covers only what happened
        // since the last call.
        return std::exchange(m_events, {});
    }

    std::string last_target()
    {
        auto entries = MUST(service().journal());
        EXPECT_FALSE(entries.empty());
        auto const& entry = entries.back();
        std::string target = entry["path"];
        std::string query = entry.value("query", "");
        // The query is joined on only when there is one, so a request without a query has no
        // trailing "?".
        return query.empty() ? target : target + "?" + query;
    }

    json last_headers()
    {
        auto entries = MUST(service().journal());
        return entries.back()["headers"];
    }

    // Has to be set before make_state, which reads it.
    bool m_empty_binary { false };
    std::unique_ptr<HotswapState> m_state;
    std::unique_ptr<HttpUpdateCheckResolver> m_resolver;
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

std::string const s_start = R"(hotswap://lifecycle {"event":"check-start","version":null,"sequence":null,"error":null})";
std::string const s_complete_none = R"(hotswap://lifecycle {"event":"check-complete","version":null,"sequence":null,"error":null})";
// The fields are present as nulls even when there is no update.
std::string const s_not_available = R"({"available":false,"version":null,"sequence":null,"notes":null,"mandatory":null,"bundle_size":null})";

TEST_F(UpdateCheck, TheQueryCarriesTheVersionPlatformAndChannel)
{
    ASSERT_TRUE(check());
    // With no channel set, the path falls back to "main" and the query has no channel parameter.
    EXPECT_EQ(last_target(), "/ota/main/latest.json?binary_version=1.0.6&platform=linux&arch=x86_64");

    ASSERT_TRUE(m_state->channel.set(std::string("beta")));
    // This endpoint has no {{current_sequence}}, so the 12 must not show up in the request.
    ASSERT_TRUE(m_state->current_sequence.set(12));
    ASSERT_TRUE(check());
    EXPECT_EQ(last_target(), "/ota/beta/latest.json?binary_version=1.0.6&platform=linux&arch=x86_64&channel=beta");

    HotswapStateInit plus;
    // A bare "+" in a query can be read as a space, so it has to arrive as %2B.
    plus.binary_version = "1.0.6+b";
    make_state(std::move(plus));
    // An endpoint set at run time wins over the configured one. Its own query stays in front, the
    // fragment is not sent, and the fresh state's sequence expands to 0.
    ASSERT_TRUE(m_state->endpoint.set(service().url("/ota/{{channel}}/latest.json?k=v&s={{current_sequence}}#top")));
    ASSERT_TRUE(check());
    EXPECT_EQ(last_target(), "/ota/main/latest.json?k=v&s=0&binary_version=1.0.6%2Bb&platform=linux&arch=x86_64");
}

TEST_F(UpdateCheck, ExpansionAndEncodingRules)
{
    UpdateCheckClient client { "https://h.test/{{channel}}/{{current_sequence}}?a=1#frag", { { "X-A", "conf" }, { "X-B", "conf" } } };
    CheckContext context;
    // One character for each encoding case: the space becomes "+", "*" stays and "~" becomes %7E.
    context.binary_version = "1 0*~";
    context.channel = "{{current_sequence}}";
    context.current_sequence = 7;
    context.headers = { { "X-A", "run" }, { "x-b", "run" } };
    auto built = MUST(build_check_url(client, context));
    // A channel holding the sequence placeholder stays literal.
    EXPECT_EQ(built.url, "https://h.test/{{current_sequence}}/7?a=1&binary_version=1+0*%7E&platform=linux&arch=x86_64&channel=%7B%7Bcurrent_sequence%7D%7D#frag");
    // Names are matched with their case: "X-A" is replaced by the run-time value, while "x-b" is
    // added beside "X-B".
    EXPECT_EQ(built.headers, (HeaderMap { { "X-A", "run" }, { "X-B", "conf" }, { "x-b", "run" } }));

    // The endpoint is parsed when the URL is built, so a bad one is a configuration error and not
    // a network error.
    client.endpoint = "not a url";
    auto refused = build_check_url(client, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), HotswapError::Kind::Config);
    EXPECT_TRUE(refused.error().message().starts_with("configuration error: invalid endpoint URL: ")) << refused.error().message();
}

TEST_F(UpdateCheck, HeadersAreMergedAndCheckedBeforeSending)
{
    HotswapStateInit init;
    init.resolver.headers = { { "X-Conf", "1" }, { "X-Both", "conf" } };
    make_state(std::move(init));
    ASSERT_TRUE(m_state->headers.set({ { "X-Both", "run" }, { "X-Run", "2" } }));
    ASSERT_TRUE(check());
    auto headers = last_headers();
    auto value_of = [&](std::string const& name) {
        for (auto const& pair : headers)
            if (pair[0] == name)
                return pair[1].get<std::string>();
        // A missing header yields a text that no expected value equals, so the failure message
        // shows what happened.
        return std::string("<absent>");
    };
    EXPECT_EQ(value_of("X-Conf"), "1");
    EXPECT_EQ(value_of("X-Both"), "run");
    EXPECT_EQ(value_of("X-Run"), "2");

    // Drops the events of the earlier check so that the count of two below belongs to the refused
    // one.
    events();
    ASSERT_TRUE(m_state->headers.set({ { "X-Bad", "a\r\nInjected: 1" } }));
    // The journal's length before and after shows whether a request reached the host.
    auto before = MUST(service().journal()).size();
    auto refused = check();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), HotswapError::Kind::Network);
    EXPECT_EQ(MUST(service().journal()).size(), before);
    // A refusal before sending still reports a start and an end.
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(UpdateCheck, StatusesAndAvailability)
{
    LogCapture log;
    seed({ { "main", manifest(3) } });
    auto found = check();
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, R"({"available":true,"version":"1.0.6-ota.3","sequence":3,"notes":"n","mandatory":null,"bundle_size":10})");
    EXPECT_EQ(events(), (std::vector<std::string> { s_start, R"(hotswap://lifecycle {"event":"check-complete","version":"1.0.6-ota.3","sequence":3,"error":null})" }));
    EXPECT_TRUE(MUST(m_state->pending.get()));
    EXPECT_TRUE(log.contains("[hotswap] Update available: seq 0 -> 3 (v1.0.6-ota.3, requires binary >= 1.0.0)"));

    // A later check that finds nothing clears the pending update.
    seed({ { "main", { { "status", 204 } } } });
    EXPECT_EQ(*check(), s_not_available);
    EXPECT_EQ(events(), (std::vector<std::string> { s_start, s_complete_none }));
    EXPECT_FALSE(MUST(m_state->pending.get()));
    EXPECT_TRUE(log.contains("[hotswap] No update available (204)"));

    // Nothing is published now, so the host answers 404, which counts as no update and not as an
    // error.
    seed(json::object());
    EXPECT_EQ(*check(), s_not_available);
    EXPECT_TRUE(log.contains("[hotswap] No manifest published for this channel (404)"));

    // A success status other than 200 is accepted too. This also leaves sequence 4 pending, which
    // the failures below must not disturb.
    ASSERT_TRUE(service().script("GET /ota/main/latest.json", json { { "status", 201 }, { "body", manifest(4).dump() } }));
    EXPECT_TRUE(check()->starts_with(R"({"available":true,"version":"1.0.6-ota.4")"));
    events();

    // Failures keep the pending update.
    ASSERT_TRUE(service().script("GET /ota/main/latest.json", json { { "status", 503 } }));
    auto failed = check();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "HTTP 503: update check failed");
    EXPECT_EQ(events(), (std::vector<std::string> { s_start,
                            R"(hotswap://lifecycle {"event":"check-error","version":null,"sequence":null,"error":"HTTP 503: update check failed"})" }));
    EXPECT_EQ(MUST(m_state->pending.get())->sequence, 4u);

    // No body, an object without the required fields, and a whole manifest with text after it: all
    // three count as invalid manifests.
    for (auto body : { std::string(), std::string("{\"version\":\"x\"}"), manifest(5).dump() + " x" }) {
        ASSERT_TRUE(service().script("GET /ota/main/latest.json", json { { "status", 200 }, { "body", body } }));
        auto invalid = check();
        ASSERT_FALSE(invalid) << body;
        EXPECT_EQ(invalid.error().kind(), HotswapError::Kind::InvalidManifest) << body;
    }
    // Past the cap the manifest is refused, whatever it holds.
    auto padded = manifest(5);
    // The padding alone is as long as the cap, so the other fields push the body over it.
    padded["pad"] = std::string(HttpUpdateCheckResolver::s_max_manifest_bytes, 'p');
    ASSERT_TRUE(service().script("GET /ota/main/latest.json", json { { "status", 200 }, { "body", padded.dump() } }));
    auto huge = check();
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind(), HotswapError::Kind::InvalidManifest);
    EXPECT_EQ(MUST(m_state->pending.get())->sequence, 4u);
}

TEST_F(UpdateCheck, AvailabilityRules)
{
    // served and served_channel describe what is running, channel what the user asks for; no
    // channel stands for "main".
    struct Case {
        char const* name;
        json manifest;
        std::uint64_t served;
        std::optional<std::string> served_channel;
        std::optional<std::string> channel;
        bool available;
    };
    // The binary is 1.0.6 in every case. A manifest that needs 1.0.7 is refused, and so is
    // 1.0.5-ota.9 despite its sequence 99, because its base 1.0.5 is older. A change of channel
    // offers even the sequence already running.
    std::vector<Case> const cases = {
        { "newer", manifest(6), 5, {}, {}, true },
        { "same sequence", manifest(5), 5, {}, {}, false },
        { "binary too old", manifest(9, "", "1.0.7"), 5, {}, {}, false },
        { "base older than binary", manifest(99, "1.0.5-ota.9"), 5, {}, {}, false },
        { "whole version newer", manifest(6, "2.0.0"), 5, {}, {}, true },
        { "not semver skips the base rule", manifest(6, "build-17"), 5, {}, {}, true },
        { "channel switched on", manifest(5), 5, {}, "beta", true },
        { "channel switched off", manifest(5), 5, "beta", {}, true },
        { "same channel", manifest(5), 5, "beta", "beta", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        seed({ { c.channel.value_or("main"), c.manifest } });
        // All three values are set for each case, so nothing carries over from the one before.
        ASSERT_TRUE(m_state->current_sequence.set(c.served));
        ASSERT_TRUE(m_state->current_channel.set(c.served_channel));
        ASSERT_TRUE(m_state->channel.set(c.channel));
        auto answer = check();
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(json::parse(*answer)["available"], c.available);
        // An unavailable answer must also clear what an earlier case left pending.
        EXPECT_EQ(MUST(m_state->pending.get()).has_value(), c.available);
    }
}

TEST_F(UpdateCheck, UnparsableVersionsSendOnlyTheStartEvent)
{
    // "1.0" has no patch number, so it is not a semantic version.
    seed({ { "main", manifest(3, "", "1.0") } });
    auto answer = check();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().message().find("invalid min_binary_version: ") != std::string::npos) << answer.error().message();
    // The comparison fails after the start was announced, and neither check-complete nor
    // check-error follows.
    EXPECT_EQ(events(), std::vector<std::string> { s_start });

    m_empty_binary = true;
    make_state({});
    seed({ { "main", manifest(3) } });
    auto empty = check();
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().message().find("invalid binary version: ") != std::string::npos) << empty.error().message();
    // The request went out with an empty version; the failure came only when the manifest was
    // compared.
    EXPECT_EQ(last_target(), "/ota/main/latest.json?binary_version=&platform=linux&arch=x86_64");
    // Without a manifest there is nothing to compare, so the empty version does no harm.
    seed({ { "main", { { "status", 404 } } } });
    EXPECT_EQ(*check(), s_not_available);
}

TEST_F(UpdateCheck, RedirectsLeaveOnlyForTheSameHttpsOrigin)
{
    seed({ { "main", manifest(3) }, { "beta", manifest(4) } });
    // A relative Location stays on the same origin and is followed; sequence 4 shows that the beta
    // manifest was read.
    ASSERT_TRUE(service().script("GET /ota/main/latest.json", json { { "status", 302 }, { "headers", { { "Location", "/ota/beta/latest.json" } } } }));
    EXPECT_EQ(json::parse(*check())["sequence"], 4);

    // The same host and port with only the scheme changed, so the scheme alone decides.
    std::string plain = "http://" + service().origin().substr(std::string("https://").size()) + "/ota/beta/latest.json";
    ASSERT_TRUE(service().script("GET /ota/main/latest.json", json { { "status", 302 }, { "headers", { { "Location", plain } } } }));
    auto refused = check();
    ASSERT_FALSE(refused);
    // The redirect was not followed, so its own status is what gets reported.
    EXPECT_EQ(refused.error().message(), "HTTP 302: update check failed");
}

TEST_F(UpdateCheck, GivesUpAfterFifteenSecondsOnTheClock)
{
    ASSERT_TRUE(service().script("GET /ota/main/latest.json", json { { "stall", "before-head" } }));
    // Spawned rather than blocked on, because this thread has to move the clock while the check
    // waits.
    auto pending = runtime().spawn(hotswap_check(*m_state, *m_resolver));
    // Time advanced before the timer exists would not count towards its deadline.
    m_clock.wait_for_timers(1);
    m_clock.advance(std::chrono::seconds(14));
    // Real time, giving the task a chance to end too early if 14 seconds were already enough.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(pending.is_finished());
    // 14 + 1 reaches the limit of 15 seconds.
    m_clock.advance(std::chrono::seconds(1));
    auto answer = MUST(pending.join_blocking());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), HotswapError::Kind::Network);
    auto seen = events();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[1].find("\"check-error\"") != std::string::npos);
}

}
}
