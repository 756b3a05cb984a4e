#pragma once

#include "runtime/clock.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tovix {

// Threads for work that blocks: files, images, sockets written in a loop,
// backups. Elastic: a job that finds every thread busy gets a new thread (up
// to `max_threads`), so a job that blocks for minutes never holds up the
// others; a thread idle for `keep_alive` retires.
//
// Owned by the runtime; jobs are submitted from any thread.
class BlockingPool {
public:
    struct Options {
        std::size_t max_threads { 512 };
        std::chrono::milliseconds keep_alive { std::chrono::seconds(10) };
    };

    explicit BlockingPool(Options options);
    // Waits for running jobs; jobs that have not started are dropped.
    ~BlockingPool();

    BlockingPool(BlockingPool const&) = delete;
    BlockingPool& operator=(BlockingPool const&) = delete;

    void submit(std::move_only_function<void()> job);

    std::size_t thread_count() const;
    std::size_t idle_count() const;

private:
    void worker();

    Options m_options;
    mutable std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_retired;
    std::deque<std::move_only_function<void()>> m_jobs;
    std::size_t m_threads { 0 };
    std::size_t m_idle { 0 };
    bool m_stopping { false };
};

}
