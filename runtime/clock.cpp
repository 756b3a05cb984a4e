#include "runtime/clock.h"

#include "runtime/timer_queue.h"

#include <condition_variable>
#include <pthread.h>
#include <thread>

namespace tovix {

struct SteadyClock::Thread {
    TimerQueue queue;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping { false };
    std::thread thread;

    void run()
    {
        pthread_setname_np(pthread_self(), "tovix-timer");
        std::unique_lock lock(mutex);
        while (!stopping) {
            auto next = queue.earliest();
            if (!next) {
                changed.wait(lock);
                continue;
            }
            if (std::chrono::steady_clock::now() < *next) {
                changed.wait_until(lock, *next);
                continue;
            }
            lock.unlock();
            for (auto& callback : queue.take_due(std::chrono::steady_clock::now()))
                callback();
            lock.lock();
        }
    }
};

SteadyClock::SteadyClock()
    : m_thread(std::make_unique<Thread>())
{
    m_thread->thread = std::thread([thread = m_thread.get()] { thread->run(); });
}

SteadyClock::~SteadyClock()
{
    {
        std::lock_guard lock(m_thread->mutex);
        m_thread->stopping = true;
    }
    m_thread->changed.notify_all();
    m_thread->thread.join();
}

TimePoint SteadyClock::now() const
{
    return std::chrono::steady_clock::now();
}

SystemTimePoint SteadyClock::system_now() const
{
    return std::chrono::system_clock::now();
}

TimerId SteadyClock::call_at(TimePoint deadline, std::move_only_function<void()> callback)
{
    TimerId id = m_thread->queue.add(deadline, std::move(callback));
    {
        // Taking the lock orders this with the timer thread's check-then-wait.
        std::lock_guard lock(m_thread->mutex);
    }
    m_thread->changed.notify_all();
    return id;
}

bool SteadyClock::cancel(TimerId id)
{
    return m_thread->queue.remove(id);
}

}
