// Media sessions without a network: which range serves an offset, which one
// a new range replaces, the table's eviction and the idle reaper on the
// virtual clock.

#include "src/media_proxy/session.h"

#include "runtime/virtual_clock.h"
#include "tests/native/eventually.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using namespace tovix;
using namespace tovix::media;
using tovix::test_support::eventually;

namespace {

SessionRange cached(uint64_t start, uint64_t length, bool open, TimePoint last_used = {})
{
    SessionRange range;
    range.start = start;
    range.length = length;
    range.chunks.push_back(std::string(length, 'x'));
    if (open)
        range.reader.emplace(MemoryBody {});
    range.last_used = last_used;
    return range;
}

TEST(SessionRanges, ChoosesTheRangeThatServesTheOffset)
{
    std::vector<SessionRange> ranges;
    ranges.push_back(cached(0, 1000, true));
    ranges.push_back(cached(5000000, 1000, false));
    struct Case {
        uint64_t offset;
        std::optional<std::size_t> chosen;
    };
    std::vector<Case> const cases {
        { 0, 0 },
        { 999, 0 },
        { 1000 + session_reach, 0 }, // read through to reach it
        { 1001 + session_reach, std::nullopt },
        { 5000999, 1 }, // a closed range serves what it holds
        { 5001000, std::nullopt }, // but not from its end on
        { 4999999, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(choose_session_range(ranges, c.offset), c.chosen);
    }

    // The nearest end wins; on equal distance the earlier range.
    std::vector<SessionRange> overlapping;
    overlapping.push_back(cached(0, 3000, true));
    overlapping.push_back(cached(1000, 1000, true));
    EXPECT_EQ(choose_session_range(overlapping, 1900), 1u);
    EXPECT_EQ(choose_session_range(overlapping, 2500), 0u); // 500 from both ends
    EXPECT_EQ(choose_session_range(overlapping, 2600), 0u);

    // The reach saturates instead of wrapping.
    std::vector<SessionRange> far;
    far.push_back(cached(UINT64_MAX - 10, 5, true));
    EXPECT_EQ(choose_session_range(far, UINT64_MAX), 0u);
}

TEST(SessionRanges, OldestAndIdleRanges)
{
    TimePoint const t0 { std::chrono::hours(1) };
    std::vector<SessionRange> ranges;
    ranges.push_back(cached(0, 10, true, t0 + 5ms));
    ranges.push_back(cached(100, 10, true, t0));
    ranges.push_back(cached(200, 10, true, t0));
    EXPECT_EQ(oldest_session_range(ranges), 1u);

    MediaSession session;
    session.ranges = std::move(ranges);
    drop_idle_ranges(session, t0 + 250ms);
    ASSERT_EQ(session.ranges.size(), 1u);
    EXPECT_EQ(session.ranges[0].start, 0u);
    drop_idle_ranges(session, t0 + 255ms);
    EXPECT_TRUE(session.ranges.empty());
}

class SessionTableTest : public ::testing::Test {
protected:
    void SetUp() override { m_runtime = MUST(Runtime::create({ .workers = 2, .clock = &m_clock })); }

    VirtualClock m_clock;
    std::unique_ptr<Runtime> m_runtime;
    std::shared_ptr<MediaSessions> m_sessions { std::make_shared<MediaSessions>() };
};

TEST_F(SessionTableTest, AFifthKeyEvictsTheOldestIdleSession)
{
    auto now = m_clock.now();
    for (std::string key : { "a", "b", "c", "d" }) {
        m_sessions->get_or_create(key, now);
        now += 1s;
    }
    // "a" is in use, so the oldest idle one is "b".
    auto held = m_sessions->get_or_create("a", m_clock.now());
    m_sessions->get_or_create("e", now);
    EXPECT_EQ(m_sessions->size(), 4u);
    EXPECT_TRUE(m_sessions->contains("a"));
    EXPECT_FALSE(m_sessions->contains("b"));

    // The same key is the same session.
    EXPECT_EQ(m_sessions->get_or_create("a", now), held);

    // All four in use: the table grows.
    std::vector<SessionHandle> busy;
    for (std::string key : { "c", "d", "e" })
        busy.push_back(m_sessions->get_or_create(key, now));
    m_sessions->get_or_create("f", now);
    EXPECT_EQ(m_sessions->size(), 5u);

    m_sessions->clear();
    EXPECT_EQ(m_sessions->size(), 0u);
    // A session being read outlives the table's reference.
    EXPECT_EQ(held.use_count(), 1);
}

TEST_F(SessionTableTest, TheReaperRemovesASessionTwentySecondsAfterItsLastUse)
{
    m_sessions->get_or_create("v", m_clock.now());
    m_sessions->arm_reaper("v", m_runtime->handle());
    m_clock.wait_for_timers(1);
    m_clock.advance(19s);
    // A read at 19 s: the first reaper finds a recent use and keeps it.
    m_sessions->get_or_create("v", m_clock.now());
    m_clock.advance(1s);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(m_sessions->contains("v"));

    m_sessions->arm_reaper("v", m_runtime->handle());
    ASSERT_TRUE(eventually([&] { return m_clock.pending_timers() == 1; }));
    m_clock.advance(19s);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(m_sessions->contains("v"));
    m_clock.advance(1s);
    EXPECT_TRUE(eventually([&] { return !m_sessions->contains("v"); }));

    // A session somebody holds is never reaped.
    auto held = m_sessions->get_or_create("w", m_clock.now());
    m_sessions->reap("w", m_clock.now() + 60s);
    EXPECT_TRUE(m_sessions->contains("w"));
    held.reset();
    m_sessions->reap("w", m_clock.now() + 19999ms);
    EXPECT_TRUE(m_sessions->contains("w"));
    m_sessions->reap("w", m_clock.now() + 20s);
    EXPECT_FALSE(m_sessions->contains("w"));
}

TEST_F(SessionTableTest, TheSweepSkipsASessionBeingRead)
{
    auto now = m_clock.now();
    auto reading = m_sessions->get_or_create("reading", now);
    auto idle = m_sessions->get_or_create("idle", now);
    reading->session.ranges.push_back(cached(0, 10, true, now));
    idle->session.ranges.push_back(cached(0, 10, true, now));
    auto guard = reading->lock.try_lock();
    ASSERT_TRUE(guard);
    m_sessions->sweep_idle_ranges(now + 1s);
    EXPECT_EQ(reading->session.ranges.size(), 1u);
    EXPECT_TRUE(idle->session.ranges.empty());
}

}
