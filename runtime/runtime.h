#pragma once

#include "runtime/blocking_pool.h"
#include "runtime/clock.h"
#include "runtime/result.h"
#include "runtime/task.h"
#include "runtime/task_handle.h"
#include "runtime/waiter.h"

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>

namespace tovix {

struct RuntimeOptions {
    // Worker threads; 0 means one per processor.
    std::size_t workers { 0 };
    // The clock of every timer; null means a steady clock owned by the runtime.
    Clock* clock { nullptr };
    BlockingPool::Options blocking {};
};

class RuntimeCore;

// A cheap, copyable reference to a runtime: spawn tasks, run blocking jobs,
// reach the clock and the Asio executor. Pass it to whoever needs it; there is
// no global runtime. Must not be used after its `Runtime` is destroyed.
class RuntimeHandle {
public:
    RuntimeHandle() = default;
    explicit RuntimeHandle(std::shared_ptr<RuntimeCore> core)
        : m_core(std::move(core))
    {
    }

    // Starts `task` on a worker (each task runs on its own strand, so it
    // never runs on two threads at once).
    template<typename T>
    TaskHandle<T> spawn(Task<T> task) const
    {
        auto state = std::make_shared<detail::TaskState<T>>();
        spawn_erased(detail::run_task<T>(std::move(task), state), state);
        return TaskHandle<T>(std::move(state));
    }

    // Starts a callable that returns a task, e.g. a capturing lambda
    // coroutine; the callable is kept alive until the task ends.
    template<typename F>
        requires std::invocable<F&>
    auto spawn(F function) const
    {
        using T = typename std::invoke_result_t<F&>::value_type;
        if constexpr (std::is_void_v<T>)
            return spawn<void>(detail::run_callable_void<F>(std::move(function)));
        else
            return spawn<T>(detail::run_callable<T, F>(std::move(function)));
    }

    // Runs `function` on the blocking pool and awaits its result. A
    // function that throws gives Failed; an aborted awaiter stops waiting
    // with Cancelled (a job already running still runs to its end, one not
    // yet started is skipped).
    //
    // In a coroutine, name the job before awaiting it: GCC 12 destroys a
    // lambda written inside the co_await expression twice, so its captures
    // (a shared_ptr, say) lose a reference on every call.
    template<typename F>
    auto spawn_blocking(F function) const -> Task<Flattened<std::invoke_result_t<F&>>>
    {
        return run_blocking<F>(m_core, std::move(function));
    }

    // Runs a task to its end from a thread outside the runtime's workers
    // (main, a test, a blocking job) and returns its result.
    template<typename T>
    Flattened<T> block_on(Task<T> task) const
    {
        check_not_worker("block_on");
        return spawn(std::move(task)).join_blocking();
    }

    Clock& clock() const;
    BlockingPool& blocking_pool() const;
    // The io_context's executor, for Asio objects (sockets, timers, Beast streams).
    boost::asio::any_io_executor executor() const;
    // True on one of this runtime's worker threads.
    bool is_worker_thread() const;

private:
    template<typename R>
    struct BlockingSlot {
        std::optional<Flattened<R>> result;
    };

    template<typename F>
    static auto run_blocking(std::shared_ptr<RuntimeCore> core, F function) -> Task<Flattened<std::invoke_result_t<F&>>>
    {
        using R = std::invoke_result_t<F&>;
        auto slot = std::make_shared<BlockingSlot<R>>();
        auto waiter = Waiter::create();
        submit_blocking(*core, [function = std::move(function), slot, waiter]() mutable {
            if (!waiter->is_pending())
                return;
            try {
                if constexpr (std::is_void_v<R>) {
                    function();
                    slot->result.emplace();
                } else {
                    slot->result.emplace(Flattened<R>(function()));
                }
            } catch (std::exception const& error) {
                slot->result.emplace(fail(Error::failed(std::string("blocking job failed: ") + error.what())));
            } catch (...) {
                slot->result.emplace(fail(Error::failed("blocking job failed")));
            }
            waiter->wake();
        });
        CO_TRY_VOID(co_await waiter->wait());
        co_return std::move(*slot->result);
    }

    static void submit_blocking(RuntimeCore& core, std::move_only_function<void()> job);
    void spawn_erased(Task<void> task, std::shared_ptr<detail::TaskStateBase> state) const;
    void check_not_worker(char const* what) const;

    std::shared_ptr<RuntimeCore> m_core;
};

// Owns the worker threads, the blocking pool and (unless one is given) the
// clock. Destroying it aborts every task still running, waits for them to
// unwind, then stops the threads. Create it once, in the program's start-up
// or a test's fixture, and hand out `handle()`.
class Runtime {
public:
    static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options = {});
    ~Runtime();

    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    RuntimeHandle handle() const { return RuntimeHandle(m_core); }
    std::size_t worker_count() const;

private:
    explicit Runtime(std::shared_ptr<RuntimeCore> core);

    std::shared_ptr<RuntimeCore> m_core;
};

}
