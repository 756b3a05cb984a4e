#pragma once

// The session layer's view of the running program: AppState's client slot,
// tasks, locale and activity flag, and the page's events once the
// application is built.

#include "framework/app_slot.h"
#include "src/api/session_services.h"
#include "src/state/app_state.h"

#include <memory>
#include <optional>

namespace tovix::app {

class ProgramSessionState final : public session::SessionAppState {
public:
    explicit ProgramSessionState(std::shared_ptr<AppState> state);

    // Called by the setup hook; events before it have no page to reach.
    void attach(framework::AppHandle app);

    std::optional<api::ApiClient> client() override;
    std::optional<api::ApiClient> replace_client(api::ApiClient client) override;
    void register_task(TaskHandle<void> task) override;
    std::optional<std::pair<std::string, std::string>> api_locale() override;
    std::unique_lock<std::mutex> hold_locale_order() override;
    bool is_active() override;
    void set_active(bool active) override;
    void emit(std::string_view event, nlohmann::ordered_json payload) override;

private:
    std::shared_ptr<AppState> m_state;
    framework::AppSlot m_app;
};

}
