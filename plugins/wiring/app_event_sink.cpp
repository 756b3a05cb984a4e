/*
 * Broadcasts untargeted events at once and sends targeted ones through the main thread, where
 * their window is looked up first.
 */
#include "plugins/wiring/app_event_sink.h"

namespace tovix::plugins {

void AppEventSink::emit(std::string const& event, Json const& payload, std::string const& target)
{
    auto app = m_app->get();
    if (!app)
        return;
    if (target.empty()) {
        app->emit(event, payload);
        return;
    }
    // The closure holds copies, because it may run after emit has returned.
    app->run_on_main([app = *app, event, payload, target] {
        if (app.gtk_window(target))
            app.emit(event, payload);
    });
}

}
