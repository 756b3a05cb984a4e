/*
 * Runs jobs on detached threads that take them from one queue in order of arrival. submit wakes an
 * idle thread or starts another, worker loops until it idles too long or the pool stops, and the
 * destructor waits for the thread count to reach zero. One mutex guards the queue, counts and stop
 * flag, and is free while a job runs.
 */
#include "runtime/blocking_pool.h"

#include <cstdio>
#include <exception>
#include <pthread.h>

namespace tovix {

BlockingPool::BlockingPool(Options options)
    : m_options(options)
{
    if (m_options.max_threads == 0)
        m_options.max_threads = 1;
}

BlockingPool::~BlockingPool()
{
    // Declared before the lock and so destroyed after it: the dropped jobs' captures are released
    // with the mutex free.
    std::deque<std::move_only_function<void()>> dropped;
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    dropped.swap(m_jobs);
    m_work.notify_all();
    m_retired.wait(lock, [this] { return m_threads == 0; });
    lock.unlock();
}

void BlockingPool::submit(std::move_only_function<void()> job)
{
    std::lock_guard lock(m_mutex);
    if (m_stopping)
        return;
    m_jobs.push_back(std::move(job));
    // Idle threads already woken for earlier jobs are not free for this one.
    if (m_idle >= m_jobs.size()) {
        m_work.notify_one();
        return;
    }
    // At the limit the job stays queued; a busy worker checks the queue again before it waits or
    // retires.
    if (m_threads >= m_options.max_threads)
        return;
    ++m_threads;
    try {
        std::thread([this] { worker(); }).detach();
    } catch (std::exception const& error) {
        --m_threads;
        std::fprintf(stderr, "[runtime] cannot start a blocking thread: %s\n", error.what());
        if (m_threads == 0) {
            // Nobody would ever run the job; drop it rather than hang its waiter forever.
            m_jobs.pop_back();
        }
    }
}

void BlockingPool::worker()
{
    pthread_setname_np(pthread_self(), "tovix-blocking");
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_jobs.empty()) {
            if (m_stopping)
                break;
            ++m_idle;
            bool woken = m_work.wait_for(lock, m_options.keep_alive, [this] { return m_stopping || !m_jobs.empty(); });
            --m_idle;
            if (!woken)
                break;
            continue;
        }
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (std::exception const& error) {
            std::fprintf(stderr, "[runtime] blocking job failed: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "[runtime] blocking job failed\n");
        }
        // Destroys the job's captures while the mutex is free; a capture whose destructor submits
        // again would otherwise deadlock.
        job = nullptr;
        lock.lock();
    }
    --m_threads;
    // Notified under the lock, so the destructor cannot finish and destroy the condition variable
    // during the call.
    m_retired.notify_all();
}

std::size_t BlockingPool::thread_count() const
{
    std::lock_guard lock(m_mutex);
    return m_threads;
}

std::size_t BlockingPool::idle_count() const
{
    std::lock_guard lock(m_mutex);
    return m_idle;
}

}
