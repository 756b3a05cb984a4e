/*
 * Tests the upload deadlines without a clock or a transfer: each test stores a byte count in the
 * shared counter and calls check with an instant of its choosing. check reads the counter before
 * it compares the tick with the deadline, so a count must be stored before the tick meant to see
 * it.
 */
#include "tovix-api/src/stream/upload_watch.h"

#include <gtest/gtest.h>

using namespace std::chrono;
using namespace tovix::api;

namespace {

struct Watched {
    // Declared before watch, as is start: members are initialised in this order and the watch is
    // built from both.
    std::shared_ptr<std::atomic<uint64_t>> progress = std::make_shared<std::atomic<uint64_t>>(0);
    SteadyTime start {};
    UploadWatch watch;

    explicit Watched(uint64_t total, WatchTimeouts timeouts = {})
        : watch(total, progress, timeouts, start)
    {
    }
    SteadyTime at(nanoseconds offset) const { return start + offset; }
};

StallKind stall_of(std::optional<ApiError> const& error)
{
    EXPECT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ApiError::Kind::Timeout);
    return error->stall_kind();
}

}

TEST(UploadWatch, NothingMovingStallsAtTheFirstTickAtOrAfterSixtySeconds)
{
    // The first deadline is 30 s of extra time plus the 30 s stall window.
    Watched w(1000);
    EXPECT_FALSE(w.watch.check(w.at(59'750ms)));
    // A tick exactly at the deadline is a stall.
    EXPECT_EQ(stall_of(w.watch.check(w.at(60s))), StallKind::UploadStalled);
}

TEST(UploadWatch, MovementMovesTheDeadlineByTheStallWindow)
{
    Watched w(1000);
    w.progress->store(10);
    EXPECT_FALSE(w.watch.check(w.at(5s)));
    // 5 s + 30 s; the first movement pulls the deadline in from 60 s.
    EXPECT_EQ(w.watch.deadline(), w.at(35s));
    // No new bytes: the deadline stays where the last movement put it.
    EXPECT_FALSE(w.watch.check(w.at(34'750ms)));
    EXPECT_EQ(stall_of(w.watch.check(w.at(35s))), StallKind::UploadStalled);
}

TEST(UploadWatch, EveryByteTakenGivesTheAnswerItsGraceThenNoResponse)
{
    Watched w(80000);
    w.progress->store(80000);
    EXPECT_FALSE(w.watch.check(w.at(1s)));
    EXPECT_EQ(w.watch.deadline(), w.at(1s + 30s + 10s));
    EXPECT_FALSE(w.watch.check(w.at(40'750ms)));
    EXPECT_EQ(stall_of(w.watch.check(w.at(41s))), StallKind::NoResponse);
}

TEST(UploadWatch, EmptyBodyWithoutAnAnswerIsNoResponseAfterSixtySeconds)
{
    // A count of 0 is never above the highest seen, so the deadline stays at 60 s, and 0 of 0
    // bytes counts as complete.
    Watched w(0);
    EXPECT_FALSE(w.watch.check(w.at(0s)));
    EXPECT_EQ(stall_of(w.watch.check(w.at(60s))), StallKind::NoResponse);
}

TEST(UploadWatch, AnswerGraceGrowsWithTheBodyUpToTenMinutes)
{
    struct Case {
        uint64_t total;
        milliseconds grace;
    };
    for (auto [total, grace] : {
             // 7 * 1000 / 8000 truncates to 0 ms. 4800000 bytes give exactly 600000 ms, 8 more
             // would give 600001 and are capped, and the largest value must not overflow.
             Case { 7, 0ms },
             Case { 80000, 10s },
             Case { 4'800'000, 600s },
             Case { 4'800'008, 600s },
             Case { UINT64_MAX, 600s },
         }) {
        EXPECT_EQ(answer_grace_for(total), grace) << total;
    }
}

TEST(UploadWatch, TickPeriodIsAHundredTwentiethOfTheStallWindow)
{
    EXPECT_EQ(watch_tick_period(30s), 250ms);
    EXPECT_EQ(watch_tick_period(1s), nanoseconds(8'333'333));
}

TEST(UploadWatch, ScaledWindowsKeepTheSameShape)
{
    Watched w(100, WatchTimeouts { .request_timeout = 2s, .stall_window = 1s });
    // The 30 s of extra time doesn't scale: 30 s + 1 s.
    EXPECT_EQ(w.watch.deadline(), w.at(31s));
    w.progress->store(100);
    EXPECT_FALSE(w.watch.check(w.at(3s)));
    // 100 bytes: 12 ms of grace on top of the 2 s.
    EXPECT_EQ(w.watch.deadline(), w.at(5s + 12ms));
}
