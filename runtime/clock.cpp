#include "runtime/clock.h"

#include "runtime/timer_queue.h"

#include <condition_variable>
#include <optional>
#include <pthread.h>
#include <thread>

namespace tovix {

struct SteadyClock::Thread {
    TimerQueue queue;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping { false };
    // True while the thread runs (and then destroys) a batch of callbacks.
    bool firing { false };
    std::condition_variable idle;
    // What the thread waits for while it waits (max: no timer), guarded by `mutex`.
    std::optional<TimePoint> sleeping_until;
    std::thread thread;

    void run()
    {
        pthread_setname_np(pthread_self(), "tovix-timer");
        std::unique_lock lock(mutex);
        while (!stopping) {
            auto next = queue.earliest();
            if (!next || std::chrono::steady_clock::now() < *next) {
                sleeping_until = next.value_or(TimePoint::max());
                if (next)
                    changed.wait_until(lock, *next);
                else
                    changed.wait(lock);
                sleeping_until.reset();
                continue;
            }
            firing = true;
            lock.unlock();
            {
                // The callbacks hold waiters, and through them executors:
                // they are destroyed before the batch counts as done.
                auto due = queue.take_due(std::chrono::steady_clock::now());
                for (auto& callback : due)
                    callback();
            }
            lock.lock();
            firing = false;
            idle.notify_all();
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
    stop();
}

void SteadyClock::stop()
{
    {
        std::lock_guard lock(m_thread->mutex);
        m_thread->stopping = true;
    }
    m_thread->changed.notify_all();
    if (m_thread->thread.joinable())
        m_thread->thread.join();
}

void SteadyClock::drain()
{
    std::unique_lock lock(m_thread->mutex);
    m_thread->idle.wait(lock, [this] { return !m_thread->firing; });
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
    TimerId id;
    bool sooner;
    {
        // A thread that is awake reads the queue again before it sleeps; one
        // that sleeps needs waking only for a timer due before its wake-up.
        // Cancelled timers stay its wake-up, so a request's time limit, armed
        // and cancelled again and again, does not wake it every time.
        std::lock_guard lock(m_thread->mutex);
        id = m_thread->queue.add(deadline, std::move(callback));
        sooner = m_thread->sleeping_until && deadline < *m_thread->sleeping_until;
    }
    if (sooner)
        m_thread->changed.notify_all();
    return id;
}

bool SteadyClock::cancel(TimerId id)
{
    return m_thread->queue.remove(id);
}

}
