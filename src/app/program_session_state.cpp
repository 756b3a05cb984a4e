/*
 * Adapts the shared AppState to the interface the session layer calls, turning its answers into
 * plain optionals, pairs and locks. Page events take another path, through the application handle
 * that attach() puts in the slot.
 */
#include "src/app/program_session_state.h"

namespace tovix::app {

ProgramSessionState::ProgramSessionState(std::shared_ptr<AppState> state)
    : m_state(std::move(state))
{
}

void ProgramSessionState::attach(framework::AppHandle app)
{
    m_app.set(app);
}

std::optional<api::ApiClient> ProgramSessionState::client()
{
    auto client = m_state->client();
    if (!client)
        return std::nullopt;
    return std::move(*client);
}

std::optional<api::ApiClient> ProgramSessionState::replace_client(api::ApiClient client)
{
    return m_state->replace_client(std::move(client));
}

void ProgramSessionState::register_task(TaskHandle<void> task)
{
    m_state->register_task(std::move(task));
}

std::optional<std::pair<std::string, std::string>> ProgramSessionState::api_locale()
{
    auto locale = m_state->api_locale();
    if (!locale)
        return std::nullopt;
    // Both halves are strings, so a swap would still compile: the locale tag comes first, the
    // language tag second.
    return std::pair { locale->locale_tag, locale->language_tag };
}

std::unique_lock<std::mutex> ProgramSessionState::hold_locale_order()
{
    // Locks before returning; the caller holds the order until it destroys or releases the lock.
    return std::unique_lock(m_state->locale_order());
}

bool ProgramSessionState::is_active()
{
    return m_state->app_active();
}

void ProgramSessionState::set_active(bool active)
{
    m_state->set_app_active(active);
}

void ProgramSessionState::emit(std::string_view event, nlohmann::ordered_json payload)
{
    // An empty slot drops the event without queueing it.
    if (auto app = m_app.get())
        app->emit_ordered(std::string(event), std::move(payload));
}

}
