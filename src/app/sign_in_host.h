#pragma once

// What the browser sign-in needs of the running program: the service's
// origin, the page's API language, the desktop's browser and the page's
// events. The application handle arrives once the application is built.

#include "framework/app_slot.h"
#include "src/signin/sign_in_commands.h"
#include "src/state/app_state.h"

#include <memory>
#include <optional>
#include <string>

namespace tovix::app {

class ProgramSignInHost final : public signin::SignInHost {
public:
    ProgramSignInHost(std::shared_ptr<AppState> state, RuntimeHandle runtime, std::string api_origin);

    // Called by the setup hook; events sent before it are dropped (no page
    // can be listening yet).
    void attach(framework::AppHandle app);

    std::string api_origin() const override { return m_api_origin; }
    std::optional<std::string> api_language_tag() const override;
    Task<Result<void, std::string>> open_in_browser(std::string url) override;
    void emit(std::string const& event, nlohmann::ordered_json payload) override;

private:
    std::shared_ptr<AppState> m_state;
    RuntimeHandle m_runtime;
    std::string m_api_origin;
    framework::AppSlot m_app;
};

}
