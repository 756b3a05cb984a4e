/*
 * Checks sleeps, time-outs, intervals, races and timers. The first group runs on a virtual clock:
 * a task is spawned, the test waits until the expected number of timers is armed, and only then
 * advances the clock, because a sleep that starts after the advance would count from the later
 * time. Checks for zero pending timers show that the losers of a race were cancelled. The last
 * group uses the real steady clock and covers its timer thread, so it asserts lower bounds on
 * elapsed time and not exact moments.
 */
#include "runtime/interval.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/time.h"
#include "runtime/virtual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tovix::Error;
using tovix::Result;
using tovix::Task;

class TimeTest : public ::testing::Test {
protected:
    void SetUp() override { m_runtime = MUST(tovix::Runtime::create({ .workers = 2, .clock = &m_clock })); }

    tovix::VirtualClock m_clock;
    std::unique_ptr<tovix::Runtime> m_runtime;
};

Task<Result<int>> never(tovix::Clock& clock)
{
    // Finishes only if the clock moves by 24 hours, far beyond the time-out it is raced against; a
    // cancelled sleep returns early from here with its error.
    CO_TRY_VOID(co_await tovix::sleep_for(clock, 24h));
    co_return 1;
}

Task<int> after(tovix::Clock& clock, tovix::Duration duration, int value)
{
    (void)co_await tovix::sleep_for(clock, duration);
    co_return value;
}

TEST_F(TimeTest, ALongTimeoutRunsOnTheVirtualClock)
{
    auto start = m_clock.now();
    auto task = m_runtime->handle().spawn(tovix::timeout(m_clock, 600s, never(m_clock)));
    // Two timers are expected, one for the 600 s limit and one for the operation's own 24 h sleep.
    m_clock.wait_for_timers(2);
    m_clock.advance(599s);
    EXPECT_FALSE(task.is_finished());
    m_clock.advance(1s);
    auto result = task.join_blocking();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), Error::Code::TimedOut);
    EXPECT_EQ(m_clock.now() - start, 600s);
    // The losing operation was cancelled and its timer dropped.
    EXPECT_EQ(m_clock.pending_timers(), 0u);
}

TEST_F(TimeTest, AnOperationThatEndsFirstWins)
{
    auto task = m_runtime->handle().spawn(tovix::timeout(m_clock, 10s, after(m_clock, 3s, 7)));
    m_clock.wait_for_timers(2);
    // Reaches the operation's 3 s timer but not the 10 s limit, whose timer must then be dropped.
    m_clock.advance(3s);
    EXPECT_EQ(task.join_blocking(), 7);
    EXPECT_EQ(m_clock.pending_timers(), 0u);
}

TEST_F(TimeTest, IntervalDoesNotCatchUpAfterALateTick)
{
    auto start = m_clock.now();
    tovix::Interval interval(m_clock, 10s);
    auto rt = m_runtime->handle();
    auto tick = [&] { return rt.block_on(interval.tick()); };

    EXPECT_EQ(tick(), start); // the first tick is due at once

    auto second = rt.spawn(interval.tick());
    m_clock.wait_for_timers(1);
    m_clock.advance(10s);
    EXPECT_EQ(second.join_blocking(), start + 10s);

    // Busy for 35 s: one late tick, then the next a full period later.
    m_clock.advance(35s);
    // The clock now stands at start + 45 s. The overdue tick reports the time it was due, 20 s,
    // and the next one is set a period from now: 45 + 10 = 55 s. The ticks for 30 s and 40 s are
    // skipped.
    EXPECT_EQ(tick(), start + 20s);
    auto next = rt.spawn(interval.tick());
    m_clock.wait_for_timers(1);
    m_clock.advance(9s);
    EXPECT_FALSE(next.is_finished());
    m_clock.advance(1s);
    EXPECT_EQ(next.join_blocking(), start + 55s);
}

TEST_F(TimeTest, FirstOfAnswersTheEarliestAndCancelsTheRest)
{
    std::vector<int> finished;
    auto record = [](tovix::Clock& clock, tovix::Duration duration, int id, std::vector<int>& out) -> Task<void> {
        // Records the id only when the sleep ran its full time, so a cancelled racer leaves no
        // trace.
        if (co_await tovix::sleep_for(clock, duration))
            out.push_back(id);
    };
    auto race = [&]() -> Task<Result<std::size_t>> {
        std::vector<Task<void>> tasks;
        tasks.push_back(record(m_clock, 30s, 0, finished));
        tasks.push_back(record(m_clock, 5s, 1, finished));
        tasks.push_back(record(m_clock, 60s, 2, finished));
        co_return co_await tovix::first_of(std::move(tasks));
    };
    auto task = m_runtime->handle().spawn(race);
    m_clock.wait_for_timers(3);
    m_clock.advance(5s);
    // The answer is the position in the vector. Index 1 has the 5 s sleep, the shortest of the
    // three.
    EXPECT_EQ(task.join_blocking(), 1u);
    EXPECT_EQ(finished, std::vector<int> { 1 });
    EXPECT_EQ(m_clock.pending_timers(), 0u);

    // With no tasks there can be no winner, so an empty list is an error and not an endless wait.
    auto empty = m_runtime->handle().block_on(tovix::first_of({}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code(), Error::Code::InvalidArgument);
}

TEST_F(TimeTest, WaitingForAShortPauseIgnoresLongerTimers)
{
    // A transfer deadline is pending first; the pause the test means comes later.
    auto deadline = m_runtime->handle().spawn(after(m_clock, 35s, 1));
    m_clock.wait_for_timers(1);
    std::atomic<bool> seen { false };
    std::thread waiter([&] {
        // The pending timer is due in 35 s, outside the 1.5 s window, so it must not end this
        // wait; only the pause spawned below does.
        m_clock.wait_for_timer_due_within(1500ms);
        seen = true;
    });
    auto pause = m_runtime->handle().spawn(after(m_clock, 1500ms, 2));
    waiter.join();
    EXPECT_TRUE(seen);
    m_clock.advance(1500ms);
    EXPECT_EQ(pause.join_blocking(), 2);
    EXPECT_FALSE(deadline.is_finished());
    // The clock reaches 36.5 s after the start, past the 35 s deadline.
    m_clock.advance(35s);
    EXPECT_EQ(deadline.join_blocking(), 1);
}

TEST(SteadyClock, SleepsAndKeepsTime)
{
    // No clock is given, so the runtime supplies its own, which runs in real time.
    auto runtime = MUST(tovix::Runtime::create({ .workers = 1 }));
    auto& clock = runtime->handle().clock();
    auto before = clock.now();
    EXPECT_TRUE(runtime->handle().block_on(tovix::sleep_for(clock, 5ms)));
    EXPECT_GE(clock.now() - before, 5ms);
}

// At exit the timer thread may be resuming a waiter on one of the runtime's
// strands while the runtime ends; the strands must outlive that call.
TEST(SteadyClock, TheRuntimeEndsWhileRealTimersFire)
{
    for (int round = 0; round < 200; ++round) {
        auto runtime = MUST(tovix::Runtime::create({ .workers = 2 }));
        auto& clock = runtime->handle().clock();
        std::vector<tovix::TaskHandle<int>> sleepers;
        // Sleeper 0 has a deadline that has already come and returns without a timer. The others
        // are due 50 to 350 microseconds after their start, close to the moment the runtime is
        // destroyed.
        for (int i = 0; i < 8; ++i)
            sleepers.push_back(runtime->handle().spawn(after(clock, std::chrono::microseconds(50 * i), i)));
        // Cannot fire during the test, so each round also ends a runtime that still has a sleeping
        // task.
        sleepers.push_back(runtime->handle().spawn(after(clock, 1h, -1)));
        // Ends the runtime just as the timer thread hands the first wake-ups on.
        EXPECT_EQ(sleepers.front().join_blocking(), 0);
        runtime.reset();
    }
}

// The timer thread sleeps towards its earliest timer, which may be one since
// cancelled; a sooner timer must still wake it, a later one must still fire.
TEST(SteadyClock, FiresTimersArmedWhileItSleepsTowardsAnother)
{
    tovix::SteadyClock clock;
    std::atomic<int> fired { 0 };
    auto wait_for_fired = [&](int count) {
        // Gives up after 5000 pauses of at least 1 ms, so a lost timer fails the check instead of
        // hanging.
        for (int i = 0; i < 5000 && fired.load() < count; ++i)
            std::this_thread::sleep_for(1ms);
        return fired.load();
    };

    // Adds 100 and not 1, so that a cancelled timer that fired anyway would stand out in the
    // count.
    auto far = clock.call_at(clock.now() + 1h, [&] { fired += 100; });
    EXPECT_TRUE(clock.cancel(far));
    clock.call_at(clock.now() + 10ms, [&] { ++fired; });
    EXPECT_EQ(wait_for_fired(1), 1) << "a sooner timer waited for a cancelled one";

    auto before = clock.now();
    // Armed out of order. The total of 4 is reached only with the 40 ms timer, hence the lower
    // bound below.
    clock.call_at(clock.now() + 40ms, [&] { ++fired; });
    clock.call_at(clock.now() + 20ms, [&] { ++fired; });
    clock.call_at(clock.now() + 30ms, [&] { ++fired; });
    EXPECT_EQ(wait_for_fired(4), 4);
    EXPECT_GE(clock.now() - before, 40ms);
}

}
