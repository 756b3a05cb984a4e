#pragma once

// AppState: the process-wide state of the shell. It holds the slot of the
// service client, the background tasks serving that client, whether the page
// is active, and the page's API locale. One instance lives in the state
// registry for the whole process; every member is safe from any thread.
//
// The three locks are independent and never nested (the locale order is
// held around them, never inside one). Critical sections only
// copy, swap, append or drain: nothing waits or does I/O under a lock, so
// plain shared mutexes serve both the main thread and runtime tasks.

#include "runtime/result.h"
#include "runtime/task_handle.h"
#include "src/state/api_locale.h"
#include "src/state/app_error.h"
#include "tovix-api/src/client/api_client.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace tovix {

class AppState {
public:
    // A background task of the current client, kept only to be aborted.
    class ClientTask {
    public:
        template<typename T>
        explicit ClientTask(TaskHandle<T> handle)
            : m_abort([handle = std::move(handle)]() mutable { handle.abort(); })
        {
        }
        void abort() { m_abort(); }

    private:
        std::move_only_function<void()> m_abort;
    };

    AppState() = default;
    AppState(AppState const&) = delete;
    AppState& operator=(AppState const&) = delete;

    // A copy of the installed client's handle, or NotInitialized.
    [[nodiscard]] Result<api::ApiClient, AppError> client() const;

    // Aborts (without waiting) and forgets every registered task, then
    // installs `client`; returns the client it replaced, if any.
    std::optional<api::ApiClient> replace_client(api::ApiClient client);

    // A task serving the current client, aborted by the next replace_client.
    void register_task(ClientTask task);
    template<typename T>
    void register_task(TaskHandle<T> handle) { register_task(ClientTask(std::move(handle))); }

    std::optional<ApiLocale> api_locale() const;
    void set_api_locale(ApiLocale locale);

    // The one order in which the API locale reaches clients: set_api_locale
    // holds it while it stores the pair and applies it to the installed
    // client, a starting client from reading the pair until it is installed.
    // Whichever comes second sees what the first did, so the latest pair wins.
    std::mutex& locale_order() const { return m_locale_order; }

    bool app_active() const { return m_app_active.load(); }
    void set_app_active(bool active) { m_app_active.exchange(active); }

    // How many tasks wait to be aborted; for diagnostics and tests.
    std::size_t client_task_count() const;

private:
    mutable std::mutex m_locale_order;
    mutable std::shared_mutex m_locale_lock;
    std::optional<ApiLocale> m_api_locale;

    mutable std::shared_mutex m_client_lock;
    std::optional<api::ApiClient> m_api_client;

    mutable std::shared_mutex m_tasks_lock;
    std::vector<ClientTask> m_client_tasks;

    std::atomic<bool> m_app_active { true };
};

}
