/*
 * Runs coroutine tasks on threads that share one Asio io_context, and stops them in a fixed order.
 * Runtime and RuntimeHandle forward to RuntimeCore, which puts each task on its own strand and
 * keeps its state in a map until the completion handler has run. Shutdown relies on that map: it
 * refuses new tasks, aborts the listed ones and waits for the map to empty before it stops the
 * context and joins the threads.
 */
#include "runtime/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <cstdio>
#include <pthread.h>
#include <thread>
#include <unordered_map>

namespace tovix {

namespace asio = boost::asio;

class RuntimeCore {
public:
    // The work guard taken here keeps the workers' run() from returning while nothing is queued.
    explicit RuntimeCore(RuntimeOptions const& options)
        : m_context(std::make_unique<asio::io_context>(static_cast<int>(options.workers)))
        , m_work(asio::make_work_guard(*m_context))
        , m_pool(std::make_unique<BlockingPool>(options.blocking))
    {
        if (options.clock) {
            m_clock = options.clock;
        } else {
            m_own_clock = std::make_unique<SteadyClock>();
            m_clock = m_own_clock.get();
        }
    }

    // If a thread fails to start, the earlier ones are already in m_workers for shutdown() to
    // join.
    void start(std::size_t workers)
    {
        for (std::size_t i = 0; i < workers; ++i)
            m_workers.emplace_back([this] { run_worker(); });
    }

    void shutdown()
    {
        // Abort what still runs and let it unwind on the workers, so every
        // task's clean-up runs before the threads stop.
        std::vector<std::shared_ptr<detail::TaskStateBase>> tasks;
        {
            // The flag and the copy share one hold of the lock, so a task is either copied here or
            // refused by spawn(). The aborts come after it is released, since completion handlers
            // need it.
            std::unique_lock lock(m_tasks_mutex);
            m_stopping = true;
            for (auto& [raw, state] : m_tasks)
                tasks.push_back(state);
        }
        for (auto& task : tasks)
            task->abort();
        tasks.clear();
        {
            std::unique_lock lock(m_tasks_mutex);
            // Needs the workers still running: they unwind the tasks and erase them from the map.
            m_tasks_done.wait(lock, [this] { return m_tasks.empty(); });
        }
        m_work.reset();
        // Makes run() return even with handlers still queued, so the joins below can end.
        m_context->stop();
        for (auto& worker : m_workers)
            worker.join();
        m_workers.clear();
        m_pool.reset();
        // The timer thread may still be resuming a waiter on one of our
        // strands; it must be done before the context and its strands go.
        // Our own clock stays (stopped) until after the context, whose
        // queued handlers may still cancel timers as they are destroyed.
        if (m_own_clock)
            m_own_clock->stop();
        else
            m_clock->drain();
        // Handlers still queued are destroyed here, with the threads gone.
        m_context.reset();
        m_own_clock.reset();
    }

    void spawn(Task<void> task, std::shared_ptr<detail::TaskStateBase> state)
    {
        {
            std::lock_guard lock(m_tasks_mutex);
            // A refused task still has its state finished, with operation_aborted, instead of
            // being left open.
            if (m_stopping) {
                state->finish(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
                return;
            }
            m_tasks.emplace(state.get(), state);
        }
        auto strand = asio::make_strand(*m_context);
        // Shared by the abort function and the completion handler, so the signal outlives the slot
        // bound to the coroutine.
        auto signal = std::make_shared<asio::cancellation_signal>();
        state->set_abort([strand, signal] {
            // Signals are not thread-safe: emit on the task's own strand.
            asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
        });
        asio::co_spawn(strand, std::move(task),
            asio::bind_cancellation_slot(signal->slot(), [this, signal, state](std::exception_ptr exception) {
                // Finishing comes before erasing: an empty map lets shutdown() go on, so the state
                // must be complete by then.
                state->finish(exception);
                std::lock_guard lock(m_tasks_mutex);
                m_tasks.erase(state.get());
                if (m_tasks.empty())
                    m_tasks_done.notify_all();
            }));
    }

    // Compares with this core, so a worker of another runtime answers false.
    bool is_worker_thread() const { return s_current == this; }

    asio::io_context& context() { return *m_context; }
    Clock& clock() { return *m_clock; }
    BlockingPool& pool() { return *m_pool; }
    std::size_t worker_count() const { return m_workers.size(); }

private:
    void run_worker()
    {
        pthread_setname_np(pthread_self(), "tovix-worker");
        s_current = this;
        for (;;) {
            // A handler's exception leaves run(); it is logged and run() is entered again, so the
            // thread survives. A normal return ends the loop.
            try {
                m_context->run();
                break;
            } catch (std::exception const& error) {
                std::fprintf(stderr, "[runtime] handler failed: %s\n", error.what());
            } catch (...) {
                std::fprintf(stderr, "[runtime] handler failed\n");
            }
        }
        s_current = nullptr;
    }

    static thread_local RuntimeCore* s_current;

    std::unique_ptr<asio::io_context> m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::unique_ptr<BlockingPool> m_pool;
    std::unique_ptr<SteadyClock> m_own_clock;
    // Points to the caller's clock, which must outlive the core, or to m_own_clock.
    Clock* m_clock { nullptr };
    std::vector<std::thread> m_workers;

    std::mutex m_tasks_mutex;
    std::condition_variable m_tasks_done;
    // Keyed by address for the erase; the shared pointer keeps the state alive, so its address
    // can't be reused meanwhile.
    std::unordered_map<detail::TaskStateBase*, std::shared_ptr<detail::TaskStateBase>> m_tasks;
    bool m_stopping { false };
};

thread_local RuntimeCore* RuntimeCore::s_current = nullptr;

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options)
{
    // hardware_concurrency() may return 0, hence the minimum of one.
    if (options.workers == 0)
        options.workers = std::max(1u, std::thread::hardware_concurrency());
    // Declared outside the try so the catch can reach it; null there means that construction
    // itself failed.
    std::shared_ptr<RuntimeCore> core;
    try {
        core = std::make_shared<RuntimeCore>(options);
        core->start(options.workers);
        return std::unique_ptr<Runtime>(new Runtime(std::move(core)));
    } catch (std::exception const& error) {
        // Join the workers that did start before the core goes.
        if (core)
            core->shutdown();
        return fail(Error::failed(std::string("cannot start the runtime: ") + error.what()));
    }
}

Runtime::Runtime(std::shared_ptr<RuntimeCore> core)
    : m_core(std::move(core))
{
}

Runtime::~Runtime()
{
    m_core->shutdown();
}

std::size_t Runtime::worker_count() const
{
    return m_core->worker_count();
}

void RuntimeHandle::spawn_erased(Task<void> task, std::shared_ptr<detail::TaskStateBase> state) const
{
    m_core->spawn(std::move(task), std::move(state));
}

void RuntimeHandle::submit_blocking(RuntimeCore& core, std::move_only_function<void()> job)
{
    core.pool().submit(std::move(job));
}

// A worker that blocks on a task may be the very thread the task needs, so this aborts rather than
// risk a deadlock.
void RuntimeHandle::check_not_worker(char const* what) const
{
    if (m_core->is_worker_thread()) {
        std::fprintf(stderr, "[runtime] %s called on a worker thread\n", what);
        std::abort();
    }
}

Clock& RuntimeHandle::clock() const
{
    return m_core->clock();
}

BlockingPool& RuntimeHandle::blocking_pool() const
{
    return m_core->pool();
}

asio::any_io_executor RuntimeHandle::executor() const
{
    return m_core->context().get_executor();
}

bool RuntimeHandle::is_worker_thread() const
{
    return m_core->is_worker_thread();
}

}
