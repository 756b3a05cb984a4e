/*
 * Guards the client slot, its tasks and the locale with separate locks; getters return copies, so
 * callers hold no reference into the state.
 */
#include "src/state/app_state.h"

#include <mutex>

namespace tovix {

Result<api::ApiClient, AppError> AppState::client() const
{
    std::shared_lock lock(m_client_lock);
    if (!m_api_client)
        return fail(AppError::plain(AppError::Kind::NotInitialized));
    return *m_api_client;
}

std::optional<api::ApiClient> AppState::replace_client(api::ApiClient client)
{
    {
        // The block releases the task lock before the client lock is taken, so the two are never
        // nested.
        std::unique_lock lock(m_tasks_lock);
        for (auto& task : m_client_tasks)
            task.abort();
        m_client_tasks.clear();
    }
    std::unique_lock lock(m_client_lock);
    // The old client is handed back, so the caller decides when it is destroyed, after the lock is
    // released.
    auto previous = std::exchange(m_api_client, std::move(client));
    return previous;
}

void AppState::register_task(ClientTask task)
{
    std::unique_lock lock(m_tasks_lock);
    m_client_tasks.push_back(std::move(task));
}

std::optional<ApiLocale> AppState::api_locale() const
{
    std::shared_lock lock(m_locale_lock);
    return m_api_locale;
}

void AppState::set_api_locale(ApiLocale locale)
{
    std::unique_lock lock(m_locale_lock);
    m_api_locale = std::move(locale);
}

std::size_t AppState::client_task_count() const
{
    std::shared_lock lock(m_tasks_lock);
    return m_client_tasks.size();
}

}
