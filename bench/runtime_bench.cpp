// The runtime's bounded channel against a plain mutex + condition variable +
// deque queue of the same capacity, one producer thread and one consumer
// thread, in the same run. Prints the throughput ratio at the end.
//
//   build/test/bench/runtime_bench

#include "runtime/channel.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Shared by both queues, so that the producer blocks at the same fill level in each.
constexpr std::size_t s_capacity = 256;
constexpr std::int64_t s_items = 200'000;

// The baseline: what one would write without the runtime.
class PlainQueue {
public:
    void push(std::int64_t item)
    {
        // The predicate is tested again after each wake-up, so a spurious one cannot push past the
        // capacity.
        std::unique_lock lock(m_mutex);
        m_not_full.wait(lock, [this] { return m_items.size() < s_capacity; });
        m_items.push_back(item);
        // Unlocking first lets the woken thread take the mutex at once instead of waiting for this
        // one to release it.
        lock.unlock();
        m_not_empty.notify_one();
    }

    std::int64_t pop()
    {
        std::unique_lock lock(m_mutex);
        m_not_empty.wait(lock, [this] { return !m_items.empty(); });
        auto item = m_items.front();
        m_items.pop_front();
        lock.unlock();
        m_not_full.notify_one();
        return item;
    }

private:
    // Guards m_items. Each side waits on its own condition variable, so notify_one reaches the
    // side that can go on.
    std::mutex m_mutex;
    std::condition_variable m_not_empty;
    std::condition_variable m_not_full;
    std::deque<std::int64_t> m_items;
};

void plain_queue(benchmark::State& state)
{
    // Building the queue and starting the thread are inside the timed loop, in the same way in
    // both benchmarks.
    for (auto _ : state) {
        PlainQueue queue;
        std::int64_t sum = 0;
        std::thread consumer([&] {
            // This queue has no closed state, so the consumer must pop exactly as many items as
            // are pushed, or the join would hang.
            for (std::int64_t i = 0; i < s_items; ++i)
                sum += queue.pop();
        });
        for (std::int64_t i = 0; i < s_items; ++i)
            queue.push(i);
        consumer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * s_items);
}

void bounded_channel(benchmark::State& state)
{
    for (auto _ : state) {
        auto [tx, rx] = tovix::make_channel<std::int64_t>(s_capacity);
        std::int64_t sum = 0;
        // The receiver moves into the thread, which reads until it gets an empty result, the sign
        // that the sender is gone.
        std::thread consumer([&sum, rx = std::move(rx)]() mutable {
            for (;;) {
                auto item = rx.recv_blocking();
                if (!item)
                    break;
                sum += *item;
            }
        });
        for (std::int64_t i = 0; i < s_items; ++i)
            MUST(tx.send_blocking(i));
        { auto done = std::move(tx); }
        // The sender was moved into a scope of its own and destroyed there. Had it lived to the
        // end of the loop body, the consumer would still be waiting and this join would never
        // return.
        consumer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * s_items);
}

// Real time, because the work is spread over two threads and the main thread's CPU time would
// leave out the consumer's share.
BENCHMARK(plain_queue)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bounded_channel)->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints as usual and keeps each benchmark's real time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (auto const& run : runs) {
            // UseRealTime adds a suffix to the name, so "plain_queue/real_time" is cut at the
            // slash to the key main looks up. A later run under the same key replaces the earlier
            // value.
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "mean")
                m_seconds[run.benchmark_name().substr(0, run.benchmark_name().find('/'))] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Returns 0 for a benchmark that did not run, for example one left out by a filter; main then
    // prints no ratio.
    double time_of(std::string const& name) const
    {
        auto found = m_seconds.find(name);
        return found == m_seconds.end() ? 0 : found->second;
    }

private:
    std::map<std::string, double> m_seconds;
};

}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double plain = reporter.time_of("plain_queue");
    double channel = reporter.time_of("bounded_channel");
    // Both move the same number of items, so throughput is the inverse of time and the quotient is
    // turned round: 20 ms plain against 10 ms for the channel prints 2.00.
    if (plain > 0 && channel > 0)
        std::printf("bounded channel throughput / mutex+deque throughput: %.2f\n", plain / channel);
    benchmark::Shutdown();
    return 0;
}
