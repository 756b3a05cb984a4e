#include "src/app/sign_in_host.h"

#include "plugins/opener/opener_plugin.h"

namespace tovix::app {

ProgramSignInHost::ProgramSignInHost(std::shared_ptr<AppState> state, RuntimeHandle runtime, std::string api_origin)
    : m_state(std::move(state))
    , m_runtime(std::move(runtime))
    , m_api_origin(std::move(api_origin))
{
    while (m_api_origin.ends_with('/'))
        m_api_origin.pop_back();
}

void ProgramSignInHost::attach(framework::AppHandle app)
{
    m_app.set(app);
}

std::optional<std::string> ProgramSignInHost::api_language_tag() const
{
    auto locale = m_state->api_locale();
    if (!locale)
        return std::nullopt;
    return locale->language_tag;
}

Task<Result<void, std::string>> ProgramSignInHost::open_in_browser(std::string url)
{
    // Launching the handler talks to D-Bus and may wait: off the workers.
    // The job is a named local: GCC 12 destroys non-trivial temporaries of a
    // co_await expression twice.
    auto open = [url = std::move(url)]() -> Result<void> {
        plugins::GioDesktop desktop;
        return desktop.open_uri(url);
    };
    auto opened = co_await m_runtime.spawn_blocking(std::move(open));
    if (!opened)
        co_return fail(opened.error().message());
    co_return Result<void, std::string> {};
}

void ProgramSignInHost::emit(std::string const& event, nlohmann::ordered_json payload)
{
    if (auto app = m_app.get())
        app->emit_ordered(event, std::move(payload));
}

}
