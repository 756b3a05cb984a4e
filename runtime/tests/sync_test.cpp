/*
 * Checks the waiting primitives (semaphore, mutex, reader-writer lock and once cell) with tasks
 * that compete for them on several workers. The usual course is that the test body takes the
 * resource first, spawns tasks that must queue, spins with wait_until until the queue has the
 * expected shape, and then releases, aborts or advances the clock. That middle step makes the
 * arrival order certain without real delays. Tasks capture the primitives by reference, so they
 * are joined before the test's locals go out of scope.
 */
#include "runtime/mutex.h"
#include "runtime/once_cell.h"
#include "runtime/oneshot.h"
#include "runtime/rw_lock.h"
#include "runtime/semaphore.h"
#include "runtime/time.h"
#include "runtime/tests/test_support.h"

#include <atomic>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tovix::Error;
using tovix::Result;
using tovix::Task;
using tovix::testing::wait_until;

class SyncTest : public tovix::testing::RuntimeFixture { };

// An ordered record of what the tasks did.
class Log {
public:
    void add(std::string entry)
    {
        std::lock_guard lock(m_mutex);
        m_entries.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }

private:
    // Entries come from tasks on different worker threads; mutable lets the const reader lock it
    // too.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

TEST_F(SyncTest, TheTwentyFirstHolderWaitsForARelease)
{
    tovix::Semaphore permits(20);
    std::vector<tovix::OneshotSender<int>> releases;
    std::vector<tovix::TaskHandle<Result<int>>> holders;
    for (int i = 0; i < 20; ++i) {
        // Each holder gets its own one-shot channel, so the test can end one chosen holder and
        // leave the others waiting.
        auto [release, released] = tovix::make_oneshot<int>();
        releases.push_back(std::move(release));
        holders.push_back(rt().spawn([&permits, released = std::move(released)]() mutable -> Task<Result<int>> {
            CO_TRY(auto permit, co_await permits.acquire());
            co_return co_await released.recv();
        }));
    }
    // All twenty permits must be gone before the next task starts, or it could take a free one and
    // never queue.
    wait_until([&] { return permits.available() == 0; });

    auto twenty_first = rt().spawn([&permits]() -> Task<Result<std::size_t>> {
        CO_TRY(auto permit, co_await permits.acquire());
        // Counted while this task still holds its own permit: nineteen others plus this one make
        // 20, which leaves 0.
        co_return permits.available();
    });
    wait_until([&] { return permits.waiting() == 1; });
    EXPECT_FALSE(permits.try_acquire());
    EXPECT_FALSE(twenty_first.is_finished());

    // Holder 7 returns the number it receives, and its permit goes back when its coroutine ends.
    ASSERT_TRUE(releases[7].send(7));
    EXPECT_EQ(holders[7].join_blocking(), 7);
    // It got the released permit while the other nineteen still hold theirs.
    EXPECT_EQ(twenty_first.join_blocking(), 0u);

    for (int i = 0; i < 20; ++i)
        (void)releases[i].send(i);
    for (auto& holder : holders)
        (void)holder.join_blocking();
    EXPECT_EQ(permits.available(), 20u);
}

TEST_F(SyncTest, PermitsAreGrantedInArrivalOrder)
{
    tovix::Semaphore permits(3);
    // Takes all three permits, so that both requests below have to queue.
    auto held = MUST(permits.acquire_blocking(3));
    Log log;
    auto want = [&](std::size_t count, std::string name) {
        return rt().spawn([&permits, &log, count, name]() -> Task<Result<void>> {
            CO_TRY(auto permit, co_await permits.acquire(count));
            log.add(name);
            co_return Result<void> {};
        });
    };
    auto big = want(3, "big");
    // Waiting for the first request to be queued before spawning the second fixes their order.
    wait_until([&] { return permits.waiting() == 1; });
    auto small = want(1, "small");
    wait_until([&] { return permits.waiting() == 2; });
    // A free permit does not let the small request pass the big one.
    held.release();
    EXPECT_TRUE(big.join_blocking());
    EXPECT_TRUE(small.join_blocking());
    EXPECT_EQ(log.entries(), (std::vector<std::string> { "big", "small" }));
}

TEST_F(SyncTest, AbortDuringAWaitReturnsEveryPermit)
{
    tovix::Semaphore permits(20);
    auto greedy = rt().spawn([&]() -> Task<Result<void>> {
        CO_TRY(auto some, co_await permits.acquire(5));
        // Can never be granted: the task itself holds 5 of the 20, so at most 15 are free. It
        // waits until it is aborted, still holding its five.
        CO_TRY(auto all, co_await permits.acquire(20));
        co_return Result<void> {};
    });
    wait_until([&] { return permits.waiting() == 1; });
    // Queued behind the greedy request, although permits are free.
    auto modest = rt().spawn(permits.acquire(1));
    wait_until([&] { return permits.waiting() == 2; });

    greedy.abort();
    auto aborted = greedy.join_blocking();
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error().code(), Error::Code::Cancelled);
    // The abandoned request no longer holds back the one behind it...
    auto permit = modest.join_blocking();
    ASSERT_TRUE(permit);
    permit->release();
    // ...and the five permits the aborted task held came back.
    EXPECT_EQ(permits.available(), 20u);
    EXPECT_EQ(permits.waiting(), 0u);
}

TEST_F(SyncTest, AcquireWithADeadlineTimesOutAndLeavesTheQueue)
{
    tovix::Semaphore permits(1);
    auto held = permits.try_acquire();
    auto late = rt().spawn(permits.acquire(1, tovix::Deadline::after(m_clock, 5s)));
    // Both the queue entry and the deadline timer must exist before the clock moves, so that the
    // time-out strikes a request that is really waiting.
    wait_until([&] { return permits.waiting() == 1 && m_clock.pending_timers() == 1; });
    m_clock.advance(5s);
    auto result = late.join_blocking();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), Error::Code::TimedOut);
    EXPECT_EQ(permits.waiting(), 0u);

    // A deadline of now plus zero has already come, so the call answers without anyone advancing
    // the clock; the single permit is still held.
    auto blocking = permits.acquire_blocking(1, tovix::Deadline::after(m_clock, 0s));
    ASSERT_FALSE(blocking);
    EXPECT_EQ(blocking.error().code(), Error::Code::TimedOut);

    // Two permits exceed the semaphore's total of one, so no release could ever satisfy this; it
    // is refused as an argument error instead of waiting.
    auto too_many = permits.acquire_blocking(2);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().code(), Error::Code::InvalidArgument);
}

TEST_F(SyncTest, MutexIsHeldAcrossSuspensions)
{
    tovix::Mutex mutex;
    // A plain int on purpose of the test: the mutex is its only protection while the tasks run.
    int counter = 0;
    std::vector<tovix::TaskHandle<Result<void>>> tasks;
    // Held until all eight tasks are spawned, so they contend for the lock instead of running one
    // by one as they are created.
    auto first = mutex.try_lock();
    ASSERT_TRUE(first);
    for (int i = 0; i < 8; ++i) {
        tasks.push_back(rt().spawn([&]() -> Task<Result<void>> {
            CO_TRY(auto guard, co_await mutex.lock());
            // Read before the suspension and written back after it. If two tasks both saw 3, both
            // would store 4 and the final count would fall short of 8.
            int seen = counter;
            // Another task would interleave here if the lock let it.
            co_await rt().spawn_blocking([] { });
            counter = seen + 1;
            co_return Result<void> {};
        }));
    }
    first->unlock();
    for (auto& task : tasks)
        EXPECT_TRUE(task.join_blocking());
    EXPECT_EQ(counter, 8);
    EXPECT_TRUE(mutex.try_lock());
}

TEST_F(SyncTest, AWaitingWriterHoldsBackLaterReaders)
{
    tovix::RwLock lock;
    Log log;
    auto reader = MUST(lock.read_blocking());
    EXPECT_FALSE(lock.try_write());

    auto writer = rt().spawn([&]() -> Task<Result<void>> {
        CO_TRY(auto guard, co_await lock.write());
        log.add("writer");
        co_return Result<void> {};
    });
    // The lock is held by a reader, so try_read succeeds until the writer has queued. A guard
    // obtained on the way is a temporary and is dropped at once.
    wait_until([&] { return !lock.try_read(); });
    auto late_reader = rt().spawn([&]() -> Task<Result<void>> {
        CO_TRY(auto guard, co_await lock.read());
        log.add("reader");
        co_return Result<void> {};
    });

    // No wait for the late reader is needed: whether it arrives before or after this unlock, the
    // writer is already ahead of it.
    reader.unlock();
    EXPECT_TRUE(writer.join_blocking());
    EXPECT_TRUE(late_reader.join_blocking());
    EXPECT_EQ(log.entries(), (std::vector<std::string> { "writer", "reader" }));

    // Readers share the lock.
    auto a = lock.try_read();
    auto b = lock.try_read();
    EXPECT_TRUE(a && b);
}

TEST_F(SyncTest, EightWaitersOnAOnceCellSeeOneInitialisation)
{
    tovix::OnceCell<std::string> cell;
    std::atomic<int> runs { 0 };
    // Serves as a gate, not as protection: the initialiser blocks on it while the test body holds
    // it.
    tovix::Mutex hold;
    auto held = hold.try_lock();
    std::vector<tovix::TaskHandle<Result<std::string>>> waiters;
    for (int i = 0; i < 8; ++i) {
        waiters.push_back(rt().spawn([&]() -> Task<Result<std::string>> {
            co_return co_await cell.get_or_init([&]() -> Task<Result<std::string>> {
                ++runs;
                // Keeps the initialiser running while the others arrive.
                CO_TRY(auto guard, co_await hold.lock());
                co_return std::string("config");
            });
        }));
    }
    wait_until([&] { return runs == 1; });
    // Destroys the guard inside the optional, which unlocks the gate and lets the one initialiser
    // finish.
    held.reset();
    for (auto& waiter : waiters)
        EXPECT_EQ(waiter.join_blocking(), "config");
    // Eight callers each brought their own initialiser, but only one body ran; the others received
    // a copy of its string.
    EXPECT_EQ(runs, 1);
    ASSERT_NE(cell.get(), nullptr);
    EXPECT_EQ(*cell.get(), "config");
}

TEST_F(SyncTest, AFailedInitialisationLetsTheNextCallerTry)
{
    tovix::OnceCell<int> cell;
    auto failing = rt().block_on(cell.get_or_init([]() -> Task<Result<int>> { co_return tovix::fail(Error::io("offline")); }));
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().code(), Error::Code::Io);
    EXPECT_EQ(cell.get(), nullptr);
    // The failure left the cell empty, so this initialiser runs. It returns a plain int, which
    // get_or_init accepts as well as a Result.
    EXPECT_EQ(rt().block_on(cell.get_or_init([]() -> Task<int> { co_return 7; })), 7);
    // A filled cell refuses a second value and keeps the first.
    EXPECT_FALSE(cell.set(8));
    EXPECT_EQ(*cell.get(), 7);
}

}
