/*
 * Checks how tasks and blocking jobs end on a runtime: with a value, an error, an abort, or the
 * end of the runtime itself. Most steps use a virtual clock that nobody advances, so a one-hour
 * sleep stays pending until something cancels it. Tests first wait for a timer or a latch, which
 * proves that the task or job has reached its wait, and only then abort, release or destroy.
 * Clean-up is observed through an atomic flag, because it is set on another thread.
 */
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "runtime/virtual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tovix::Error;
using tovix::Result;
using tovix::Task;

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override { m_runtime = MUST(tovix::Runtime::create({ .workers = 4, .clock = &m_clock })); }

    tovix::RuntimeHandle handle() { return m_runtime->handle(); }

    tovix::VirtualClock m_clock;
    // Declared after the clock and so destroyed before it; the runtime holds the clock's address
    // and may still cancel timers on it while it ends.
    std::unique_ptr<tovix::Runtime> m_runtime;
};

// Sets a flag when destroyed: shows that a task's clean-up ran.
struct Cleanup {
    std::atomic<bool>* flag;
    ~Cleanup() { flag->store(true); }
};

Task<int> add(int a, int b)
{
    co_return a + b;
}

Task<Result<int>> refuse()
{
    co_return tovix::fail(Error::invalid_argument("no"));
}

TEST_F(RuntimeTest, SpawnedTasksAnswerTheirResults)
{
    EXPECT_EQ(handle().block_on(add(2, 3)), 5);
    auto refused = handle().block_on(refuse());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), Error::Code::InvalidArgument);

    // A capturing lambda stays alive across the task's suspensions.
    auto rt = handle();
    auto task = rt.spawn([rt, text = std::string("kept")]() -> Task<std::string> {
        co_await rt.spawn(add(1, 1)).join();
        co_return text;
    });
    EXPECT_EQ(task.join_blocking(), "kept");
}

TEST_F(RuntimeTest, AbortRunsTheCleanUpAndJoinAnswersCancelled)
{
    std::atomic<bool> cleaned { false };
    auto task = handle().spawn([&clock = m_clock, &cleaned]() -> Task<Result<void>> {
        // Lives in the coroutine frame, so the flag is set only when that frame unwinds or is
        // destroyed.
        Cleanup cleanup { &cleaned };
        CO_TRY_VOID(co_await tovix::sleep_for(clock, 1h));
        co_return Result<void> {};
    });
    // An armed timer shows that the task is suspended in its sleep. Without this wait the abort
    // could come before the task had created its Cleanup.
    m_clock.wait_for_timers(1);
    task.abort();
    auto result = task.join_blocking();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), Error::Code::Cancelled);
    EXPECT_TRUE(cleaned);
    // The abort must also take the sleep's timer off the clock; the clock was never advanced, so
    // it cannot have fired.
    EXPECT_EQ(m_clock.pending_timers(), 0u);
}

TEST_F(RuntimeTest, AbortEndsATaskThatIgnoresTheCancelledResult)
{
    // The task swallows the Cancelled result and waits again: the next wait
    // of an aborted task throws inside it, so it still ends.
    std::atomic<bool> cleaned { false };
    auto task = handle().spawn([&clock = m_clock, &cleaned]() -> Task<void> {
        Cleanup cleanup { &cleaned };
        for (;;)
            (void)co_await tovix::sleep_for(clock, 1h);
    });
    m_clock.wait_for_timers(1);
    task.abort();
    auto result = task.join_blocking();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), Error::Code::Cancelled);
    EXPECT_TRUE(cleaned);
}

TEST_F(RuntimeTest, DetachedTasksRunToTheEnd)
{
    std::promise<int> done;
    handle().spawn([&done]() -> Task<void> {
        done.set_value(co_await add(20, 22));
    }).detach();
    EXPECT_EQ(done.get_future().get(), 42);
}

TEST_F(RuntimeTest, ABlockingJobThatHangsDoesNotHoldUpTheOthers)
{
    std::latch release(1);
    auto rt = handle();
    // The handle is joined only after the latch opens below; joining earlier would block this
    // thread, which is the one that opens it.
    auto hanging = rt.spawn(rt.spawn_blocking([&release] {
        release.wait();
        return 1;
    }));
    // Each of these needs a thread of its own while the first one hangs.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rt.block_on(rt.spawn_blocking([i] { return i * 10; })), i * 10);
    release.count_down();
    EXPECT_EQ(hanging.join_blocking(), 1);
}

TEST_F(RuntimeTest, BlockingJobFailuresAndResultsComeBack)
{
    auto rt = handle();
    // An exception thrown by the job does not reach block_on as an exception: it comes back as a
    // Failed error that carries the text of what().
    auto thrown = rt.block_on(rt.spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); }));
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().code(), Error::Code::Failed);
    EXPECT_NE(thrown.error().message().find("disk gone"), std::string::npos);

    // A job that returns a Result is not wrapped in a second one, so its own error code is read
    // directly.
    auto refused = rt.block_on(rt.spawn_blocking([]() -> Result<int> { return tovix::fail(Error::io("read failed")); }));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), Error::Code::Io);

    EXPECT_TRUE(rt.block_on(rt.spawn_blocking([] { })));
}

TEST_F(RuntimeTest, AbortingTheAwaiterOfABlockingJobStopsTheWait)
{
    // The job outlives the test body, so what it waits on is shared.
    auto release = std::make_shared<std::latch>(1);
    auto started = std::make_shared<std::latch>(1);
    auto rt = handle();
    auto task = rt.spawn(rt.spawn_blocking([release, started] {
        started->count_down();
        release->wait();
    }));
    started->wait();
    task.abort();
    auto result = task.join_blocking();
    // Opened only after the join has returned, which shows that the wait ended while the job was
    // still blocked. It must be opened all the same, or the job's thread would hang for good.
    release->count_down();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), Error::Code::Cancelled);
}

TEST(BlockingPool, IdleThreadsRetire)
{
    tovix::BlockingPool pool({ .max_threads = 8, .keep_alive = 1ms });
    std::latch done(4);
    std::latch release(1);
    for (int i = 0; i < 4; ++i)
        pool.submit([&] {
            done.count_down();
            release.wait();
        });
    // The latch reaches zero only when four jobs run at once, each blocked on release, so the pool
    // has exactly four threads at the next line.
    done.wait();
    EXPECT_EQ(pool.thread_count(), 4u);
    release.count_down();
    // The retirement runs on real time, so the loop polls; if a thread never retired, the test
    // would hang here.
    while (pool.thread_count() > 0)
        std::this_thread::yield();
}

TEST(RuntimeShutdown, DestroyingTheRuntimeAbortsRunningTasks)
{
    tovix::VirtualClock clock;
    std::atomic<bool> cleaned { false };
    auto runtime = MUST(tovix::Runtime::create({ .workers = 2, .clock = &clock }));
    auto task = runtime->handle().spawn([&]() -> Task<void> {
        Cleanup cleanup { &cleaned };
        (void)co_await tovix::sleep_for(clock, 1h);
    });
    clock.wait_for_timers(1);
    // Ending the runtime has to unwind the task before reset returns, since the flag is read
    // straight afterwards. The handle outlives the runtime and can still be asked whether the task
    // finished.
    runtime.reset();
    EXPECT_TRUE(cleaned);
    EXPECT_TRUE(task.is_finished());
}

}
