// The allowed-host rule, the header profiles and the liveness decisions:
// pure functions of their inputs and of a clock the test moves.

#include "tovix-api/src/media/media_client.h"

#include "runtime/virtual_clock.h"
#include "tovix/outside_services.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tovix::api;

namespace {

MediaHostRule rule()
{
    return MediaHostRule { { "api.gifs.test", "media.gifs.test", "media0.gifs.test" }, "https://media.tovix.test" };
}

}

TEST(MediaHostRule, AdmitsTheGifHostsOnHttpsAndExactlyTheMediaOrigin)
{
    struct Case {
        char const* url;
        bool allowed;
    };
    // GIF hosts pass on any port but only with https, and neither a subdomain nor a longer name
    // that starts with one is admitted. The upper-case host passes because parsing lower-cases it
    // before the byte-for-byte comparison. For the media origin, :443 equals the default port, and
    // user, query and fragment play no part.
    Case const cases[] = {
        { "https://media0.gifs.test:8443/a.gif", true },
        { "http://media0.gifs.test/a.gif", false },
        { "https://x.media0.gifs.test/a.gif", false },
        { "https://media0.gifs.test.evil/a.gif", false },
        { "https://MEDIA0.Gifs.Test/a.gif", true },
        { "https://media.tovix.test/p.webp?x=1#f", true },
        { "https://media.tovix.test:443/p.webp", true },
        { "https://user:pw@media.tovix.test/p.webp", true },
        { "https://media.tovix.test:8443/p.webp", false },
        { "https://cdn.media.tovix.test/p.webp", false },
        { "https://tovix.test/p.webp", false },
        { "http://media.tovix.test/p.webp", false },
        { "wss://media.tovix.test/p.webp", false },
    };
    for (auto const& [url, allowed] : cases) {
        auto parsed = ParsedUrl::parse(url);
        ASSERT_TRUE(parsed) << url;
        EXPECT_EQ(rule().is_allowed(*parsed), allowed) << url;
    }
    // With no GIF hosts and a base that does not parse, nothing is left that could admit a URL.
    MediaHostRule broken { {}, "not a url" };
    EXPECT_FALSE(broken.is_allowed(*ParsedUrl::parse("https://media.tovix.test/p")));
}

TEST(MediaHostRule, TheGifHostsComeFromTheOutsideServicesRecord)
{
    auto release = tovix::build_settings::release_outside_services().gif_hosts;
    // The release list is checked by its count and the length of each name: one of 13 characters,
    // one of 15 and five of 16. A changed setting that alters these has to be matched here.
    ASSERT_EQ(release.size(), 7u);
    EXPECT_EQ(release[0].size(), 13u);
    EXPECT_EQ(release[1].size(), 15u);
    for (size_t i = 2; i < 7; ++i)
        EXPECT_EQ(release[i].size(), 16u) << release[i];
    // Test builds fetch GIFs from the fake service; the port is not compared.
    auto fake = tovix::build_settings::fake_outside_services("https://127.0.0.1:8443/").gif_hosts;
    EXPECT_EQ(fake, std::vector<std::string> { "127.0.0.1" });
    EXPECT_EQ(gif_service_hosts(), tovix::build_settings::outside_services().gif_hosts);
}

TEST(MediaHeaders, RangeReplacesCompressionAndRefusedBytesFailBeforeSending)
{
    // The HTTP handle may be null because building headers sends nothing.
    MediaConfig config { nullptr, "tovix1/1.0.0;0;Free;Linux;PC;unknown", default_device_info() };
    auto image = media_profile_headers(MediaHeaderProfile::Image, config, std::nullopt);
    ASSERT_TRUE(image);
    EXPECT_EQ(*image, (HeaderList { { "accept", "image/webp,image/*;q=0.8" }, { "user-agent", config.user_agent }, { "accept-encoding", "gzip" } }));
    // 7 is neither 0 nor 1 and so gives Bare. With a range, the range line is the sole header of
    // that profile; accept-encoding is left out.
    auto bare = media_profile_headers(media_header_profile(7), config, "bytes=0-99");
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, (HeaderList { { "range", "bytes=0-99" } }));
    auto app = media_profile_headers(MediaHeaderProfile::App, config, std::nullopt);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->front().name, "user-agent");

    // A line break inside the value would end the header line, so the value is refused as a whole
    // instead of being cut or escaped.
    auto bad = media_profile_headers(MediaHeaderProfile::Bare, config, "bytes=0-\n1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "HTTP error: invalid header value: failed to parse header value");
}

TEST(MediaHeaders, HeaderTextKeepsOnlyVisibleAsciiAndTab)
{
    // The two spellings of content-type test that names match without regard to case and that the
    // first value wins. One byte above ASCII drops the whole value, while an empty value has no
    // bad byte and stays distinct from an absent header.
    HeaderList headers { { "Content-Type", "image/png" }, { "x-high", "caf\xc3\xa9" }, { "x-tab", "a\tb" }, { "x-empty", "" }, { "content-type", "second" } };
    EXPECT_EQ(header_text(headers, "content-type"), "image/png");
    EXPECT_EQ(header_text(headers, "x-high"), std::nullopt);
    EXPECT_EQ(header_text(headers, "x-tab"), "a\tb");
    EXPECT_EQ(header_text(headers, "x-empty"), "");
    EXPECT_EQ(header_text(headers, "absent"), std::nullopt);
}

// Gives each test a new registry, which starts armed and without records. The configuration is
// empty because the registry compares only its address.
class MediaLivenessTest : public ::testing::Test {
protected:
    tovix::VirtualClock clock;
    // Declared after the clock, which it refers to, so that it is destroyed first.
    std::shared_ptr<MediaLiveness> registry = MediaLiveness::create(clock, { "media0.gifs.test" });
    std::shared_ptr<MediaConfig const> config = std::make_shared<MediaConfig const>();
};

TEST_F(MediaLivenessTest, FirstStallRebuildsAtOnceThenSpacingOrReArmingGoverns)
{
    // No record exists for this host, which counts as quiet, and an armed registry needs no
    // spacing: the rebuild is granted at 20 s.
    auto first = registry->begin_fetch("media.tovix.test", config);
    clock.advance(20s);
    EXPECT_TRUE(registry->should_rebuild(first, config.get()));

    // Not armed and under 120 s since the rebuild: no second rebuild.
    auto fresh = std::make_shared<MediaConfig const>();
    // From here the tickets carry the new configuration; one with the old would be refused for
    // that reason alone and would not test the spacing.
    auto second = registry->begin_fetch("media.tovix.test", fresh);
    clock.advance(20s);
    EXPECT_FALSE(registry->should_rebuild(second, fresh.get()));
    clock.advance(100s);
    // Begun at 140 s and judged at 141 s, which is 121 s after the rebuild at 20 s.
    auto third = registry->begin_fetch("media.tovix.test", fresh);
    clock.advance(1s);
    EXPECT_TRUE(registry->should_rebuild(third, fresh.get())) << "120 s have passed";

    // A head on an attempt begun after the rebuild re-arms at once.
    auto answered = registry->begin_fetch("other.test", fresh);
    // Another host's answer is enough, since arming belongs to the registry and not to a host; the
    // ticket's rebuild count of 2 still equals the current one.
    registry->host_mark_from_response(answered, "other.test");
    EXPECT_TRUE(registry->snapshot().rebuild_armed);
    auto fourth = registry->begin_fetch("media.tovix.test", fresh);
    clock.advance(20s);
    // Only 20 s after the last rebuild, so it is the re-arming that allows this one.
    EXPECT_TRUE(registry->should_rebuild(fourth, fresh.get()));
}

TEST_F(MediaLivenessTest, ASignOfLifeSinceTheAttemptBeganPreventsTheRebuild)
{
    struct Case {
        char const* what;
        std::function<void(FetchTicket&)> happen;
        std::string host;
    };
    // Each case triggers a single sign of life. They share one registry, but every ticket takes
    // the counts anew, so the signs of earlier cases do not affect later ones.
    Case const cases[] = {
        { "the host answered another attempt", [&](FetchTicket& t) { registry->host_mark_from_response(t, "media.tovix.test"); }, "media.tovix.test" },
        { "a connection to a non-GIF host", [&](FetchTicket&) { registry->on_connect(); }, "media.tovix.test" },
        { "the GIF host was resolved again", [&](FetchTicket&) { registry->on_resolve("media0.gifs.test"); }, "media0.gifs.test" },
        { "the attempt followed a redirect", [&](FetchTicket& t) { t.redirected->store(true); }, "media.tovix.test" },
    };
    for (auto const& [what, happen, host] : cases) {
        auto ticket = registry->begin_fetch(host, config);
        clock.advance(1s);
        happen(ticket);
        clock.advance(20s);
        EXPECT_FALSE(registry->should_rebuild(ticket, config.get())) << what;
    }
    // A resolution of a GIF host is one connection that is not "other".
    registry->on_resolve("media0.gifs.test");
    // The connection cancels out against the resolution: two of each by now, which leaves no other
    // connections.
    registry->on_connect();
    auto ticket = registry->begin_fetch("media.tovix.test", config);
    registry->on_resolve("unlisted.example");
    // The two records are the media host, from its answer in the first case, and the GIF host,
    // from its resolutions.
    EXPECT_EQ(registry->snapshot().host_records, 2u) << "an unlisted name leaves no record";
    // Neither the earlier signs nor the unlisted name count against this ticket, so the stall is
    // granted a rebuild.
    EXPECT_TRUE(registry->should_rebuild(ticket, config.get()));
}

TEST_F(MediaLivenessTest, AnAttemptOnAConfigurationAlreadyReplacedDoesNotRebuildAgain)
{
    auto stale = registry->begin_fetch("media.tovix.test", config);
    auto replaced = std::make_shared<MediaConfig const>();
    // The registry is armed and the host silent, so the differing configuration alone decides. A
    // refusal changes no counter.
    EXPECT_FALSE(registry->should_rebuild(stale, replaced.get()));
    EXPECT_EQ(registry->snapshot().rebuilds, 0u);
    // The empty host is a host name like any other.
    registry->host_mark_from_response(stale, "");
    // The one record is that of the empty name: begin_fetch only looks a host up and adds none for
    // it.
    EXPECT_EQ(registry->snapshot().host_records, 1u);
}
