#pragma once

// Plugin events delivered through the application's emit. Events sent
// before the application exists have no page to reach and are dropped.

#include "plugins/core/event_sink.h"
#include "framework/app_slot.h"

namespace tovix::plugins {

class AppEventSink final : public EventSink {
public:
    explicit AppEventSink(std::shared_ptr<framework::AppSlot> app)
        : m_app(std::move(app))
    {
    }
    // The framework has one broadcast: an event for a named view goes out
    // only while that view's window exists (each window holds one view).
    void emit(std::string const& event, Json const& payload, std::string const& target = {}) override;

private:
    std::shared_ptr<framework::AppSlot> m_app;
};

}
