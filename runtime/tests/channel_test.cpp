/*
 * Exercises channels, watch, broadcast and oneshot between coroutines on the fixture's runtime and
 * plain threads. Where a sender must be parked before the next step, the test first waits for the
 * count of waiting senders or pending timers, so the outcome does not hang on scheduling. Moving
 * an endpoint into a short scope destroys it there, which is how the tests drop a sender or
 * receiver.
 */
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"
#include "runtime/tests/test_support.h"

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tovix::Error;
using tovix::Result;
using tovix::Task;
using tovix::testing::wait_until;

class ChannelTest : public tovix::testing::RuntimeFixture { };

TEST_F(ChannelTest, TheEndItemFitsIntoAFullChannel)
{
    auto [tx, rx] = tovix::make_channel<std::string>(2);
    ASSERT_TRUE(tx.try_send("a"));
    ASSERT_TRUE(tx.try_send("b"));
    auto full = tx.try_send("c");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "channel full");

    // Both places are taken, yet the end item is accepted as a third. It also closes the channel,
    // so the next send fails with Closed although the buffer is still full.
    ASSERT_TRUE(tx.send_end("end: ok"));
    auto after_end = tx.try_send("late");
    ASSERT_FALSE(after_end);
    EXPECT_EQ(after_end.error().code(), Error::Code::Closed);
    EXPECT_FALSE(tx.send_end("again"));

    std::vector<std::string> got;
    // Closing does not discard what was queued: the loop reads all three items before it meets
    // Closed.
    for (;;) {
        auto item = rt().block_on(rx.recv());
        if (!item) {
            EXPECT_EQ(item.error().code(), Error::Code::Closed);
            break;
        }
        got.push_back(*item);
    }
    EXPECT_EQ(got, (std::vector<std::string> { "a", "b", "end: ok" }));
}

TEST_F(ChannelTest, AnEndItemFailsTheSendersStillWaiting)
{
    auto [tx, rx] = tovix::make_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    auto waiting = rt().spawn(tx.send(2));
    // Without this wait the end item could arrive before send(2) is parked, and the test would
    // only cover a send on a closed channel.
    wait_until([&, &tx = tx] { return tx.waiting_senders() == 1; });
    ASSERT_TRUE(tx.send_end(-1));
    auto result = waiting.join_blocking();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), Error::Code::Closed);
    // The end item follows 1 directly; the 2 of the failed sender never gets in.
    EXPECT_EQ(rt().block_on(rx.recv()), 1);
    EXPECT_EQ(rt().block_on(rx.recv()), -1);
    EXPECT_FALSE(rt().block_on(rx.recv()));
}

TEST_F(ChannelTest, ABlockingThreadReadsWhatACoroutineSends)
{
    auto [tx, rx] = tovix::make_channel<int>(4);
    // The sender moves into the callable, which lives in the task's frame, so it is destroyed when
    // the task ends. That closes the channel and lets the consumer leave its loop.
    auto producer = rt().spawn([tx = std::move(tx)]() mutable -> Task<Result<void>> {
        for (int i = 0; i < 1000; ++i)
            CO_TRY_VOID(co_await tx.send(i));
        co_return Result<void> {};
    });
    std::vector<int> got;
    std::thread consumer([&, rx = std::move(rx)]() mutable {
        for (;;) {
            auto item = rx.recv_blocking();
            if (!item)
                break; // Closed: the producer is done and its sender gone
            got.push_back(*item);
        }
    });
    // Joining the producer first checks that each of its sends succeeded; CO_TRY_VOID would have
    // ended it with the error otherwise.
    EXPECT_TRUE(producer.join_blocking());
    consumer.join();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(got[i], i);
}

TEST_F(ChannelTest, ACoroutineReadsWhatABlockingThreadSends)
{
    auto [tx, rx] = tovix::make_channel<int>(2);
    auto consumer = rt().spawn([rx = std::move(rx)]() mutable -> Task<Result<long>> {
        long sum = 0;
        for (;;) {
            auto item = co_await rx.recv();
            // Closed is the normal end and yields the sum; any other error is passed on, so it
            // cannot pass for a short total.
            if (!item)
                co_return item.error().code() == Error::Code::Closed ? Result<long>(sum) : tovix::fail(item.error());
            sum += *item;
        }
    });
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 1; i <= 100; ++i)
            MUST(tx.send_blocking(i));
        MUST(tx.send_end(1000));
    });
    producer.join();
    // 1 to 100 add up to 5050, and the end item is received and counted like the others.
    EXPECT_EQ(consumer.join_blocking(), 5050 + 1000);
}

TEST_F(ChannelTest, ASenderWaitsUpToItsDeadline)
{
    auto [tx, rx] = tovix::make_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    auto late = rt().spawn(tx.send(2, tovix::Deadline::after(m_clock, 30s)));
    // The clock is moved only once the sender's timer exists, so the deadline strikes a send that
    // is really waiting.
    m_clock.wait_for_timers(1);
    m_clock.advance(30s);
    auto result = late.join_blocking();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), Error::Code::TimedOut);

    // A deadline of zero seconds is already due, so the full channel makes this call give up
    // without the clock moving.
    auto blocked = tx.send_blocking(3, tovix::Deadline::after(m_clock, 0s));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code(), Error::Code::TimedOut);

    // Neither timed-out item got in, and the place freed goes to the next send.
    EXPECT_EQ(rt().block_on(rx.recv()), 1);
    // Succeeds only if neither 2 nor 3 is still queued for the place that reading 1 has freed.
    EXPECT_TRUE(tx.try_send(4));
    EXPECT_EQ(rt().block_on(rx.recv()), 4);
    // The timed-out sends must not leave their timers behind.
    EXPECT_EQ(m_clock.pending_timers(), 0u);
}

TEST_F(ChannelTest, AbortingAWaitingSenderFreesItsTurn)
{
    auto [tx, rx] = tovix::make_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    auto first = rt().spawn(tx.send(2));
    // Waiting for the count before spawning the second sender fixes the queue order: 2 stands
    // ahead of 3.
    wait_until([&, &tx = tx] { return tx.waiting_senders() == 1; });
    auto second = rt().spawn(tx.send(3));
    wait_until([&, &tx = tx] { return tx.waiting_senders() == 2; });

    first.abort();
    auto aborted = first.join_blocking();
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error().code(), Error::Code::Cancelled);
    // The aborted sender has left the queue by the time its join returns.
    EXPECT_EQ(tx.waiting_senders(), 1u);

    EXPECT_EQ(rt().block_on(rx.recv()), 1);
    // The place freed by reading 1 goes to 3, as the sender of 2 gave up its turn.
    EXPECT_EQ(rt().block_on(rx.recv()), 3);
    EXPECT_TRUE(second.join_blocking());
}

TEST_F(ChannelTest, DroppingTheReceiverFailsWaitingSenders)
{
    auto [tx, rx] = tovix::make_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    auto waiting = rt().spawn(tx.send(2));
    wait_until([&, &tx = tx] { return tx.waiting_senders() == 1; });
    {
        auto gone = std::move(rx);
    }
    // The parked sender is failed by the receiver's destruction alone; nobody reads or closes
    // explicitly.
    auto result = waiting.join_blocking();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), Error::Code::Closed);
    EXPECT_TRUE(tx.is_closed());
}

TEST_F(ChannelTest, WatchReceiversSeeTheLatestValue)
{
    auto [tx, rx] = tovix::make_watch<std::string>("signed-out");
    auto other = tx.subscribe();
    EXPECT_FALSE(rx.has_changed());

    // Takes a copy of the receiver, so this task follows changes independently of `other`.
    auto waiting = rt().spawn([rx = rx]() mutable -> Task<Result<std::string>> {
        CO_TRY_VOID(co_await rx.changed());
        co_return rx.borrow();
    });
    tx.send("signing-in");
    tx.send("signed-in");
    auto seen = waiting.join_blocking();
    ASSERT_TRUE(seen);
    // The task may run between the two sends or after both, so either value is right; the initial
    // one is not.
    EXPECT_TRUE(*seen == "signing-in" || *seen == "signed-in");

    // A receiver that was away sees only the latest value, once.
    EXPECT_TRUE(other.has_changed());
    // Marks the value as seen, which is why has_changed() turns false afterwards.
    EXPECT_EQ(other.borrow_and_update(), "signed-in");
    EXPECT_FALSE(other.has_changed());

    { auto closing = std::move(tx); }
    auto closed = rt().block_on(other.changed());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code(), Error::Code::Closed);
    // Losing the sender ends the changes, but the last value stays readable.
    EXPECT_EQ(other.borrow(), "signed-in");
}

TEST_F(ChannelTest, ASlowBroadcastReceiverLearnsHowManyItemsItLost)
{
    auto [tx, rx] = tovix::make_broadcast<int>(256);
    auto fast = tx.subscribe();
    // Each send answers the number of receivers, here `rx` and `fast`, even though neither is
    // reading.
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(tx.send(i), 2u);

    // Two layers: MUST unwraps what the runtime reports, and the value inside is the channel's own
    // result, here an error. 300 items into 256 places lose the first 44, items 0 to 43.
    auto lagged = MUST(rt().block_on(rx.recv()));
    ASSERT_FALSE(lagged);
    EXPECT_EQ(lagged.error().kind, tovix::BroadcastError::Kind::Lagged);
    EXPECT_EQ(lagged.error().missed, 44u);
    // Reported once; then the oldest item still kept, in order.
    for (int i = 44; i < 300; ++i)
        ASSERT_EQ(rt().block_on(rx.recv()), i);
    EXPECT_FALSE(rx.try_recv());

    // Each receiver keeps its own place: the other one lagged by as many.
    auto first = fast.try_recv();
    // try_recv() gives an optional around a result: the optional is filled, and the result in it
    // is the lag error.
    ASSERT_TRUE(first && !*first);
    EXPECT_EQ(first->error().missed, 44u);

    auto waiting = rt().spawn(rx.recv());
    EXPECT_EQ(tx.send(300), 2u);
    EXPECT_EQ(waiting.join_blocking(), 300);

    { auto last_sender = std::move(tx); }
    auto closed = MUST(rt().block_on(rx.recv()));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, tovix::BroadcastError::Kind::Closed);
}

TEST_F(ChannelTest, BroadcastWithoutReceiversIsNotAnError)
{
    auto [tx, rx] = tovix::make_broadcast<int>(4);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.send(1), 0u);
    // A receiver starts at the moment it subscribes: item 1 was sent earlier and is not seen, item
    // 2 is.
    auto late = tx.subscribe();
    EXPECT_FALSE(late.try_recv());
    EXPECT_EQ(tx.send(2), 1u);
    EXPECT_EQ(late.try_recv(), 2);
}

TEST_F(ChannelTest, OneshotDeliversOnceOrReportsTheDroppedSender)
{
    auto [tx, rx] = tovix::make_oneshot<std::string>();
    std::thread sender([tx = std::move(tx)]() mutable { MUST(tx.send("answer")); });
    EXPECT_EQ(rt().block_on(rx.recv()), "answer");
    sender.join();

    auto [dropped_tx, dropped_rx] = tovix::make_oneshot<int>();
    // The receiver may or may not be waiting yet when the sender is dropped; the answer is Closed
    // either way.
    auto waiting = rt().spawn(dropped_rx.recv());
    { auto gone = std::move(dropped_tx); }
    auto result = waiting.join_blocking();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), Error::Code::Closed);

    auto [lonely_tx, lonely_rx] = tovix::make_oneshot<int>();
    { auto gone = std::move(lonely_rx); }
    // The sender can tell that the receiver is gone before it tries to send.
    EXPECT_TRUE(lonely_tx.is_closed());
    auto refused = lonely_tx.send(1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), Error::Code::Closed);
}

}
