#pragma once

// The page's event plugin ("event").
//   listen {event, handler, target?} -> listener id
//   unlisten {event, eventId} -> null
//   emit {event, payload?} -> null; emit_to {target, event, payload?} -> null

#include "plugins/core/event_sink.h"
#include "plugins/core/plugin.h"
#include "plugins/event/event_registry.h"

namespace tovix::plugins {

class EventPlugin final : public SyncPlugin {
public:
    EventPlugin(EventRegistry& registry, EventSink& sink)
        : m_registry(registry)
        , m_sink(sink)
    {
    }
    std::string_view name() const override { return "event"; }

protected:
    CommandResult handle(Call const& call) override;

private:
    EventRegistry& m_registry;
    EventSink& m_sink;
};

}
