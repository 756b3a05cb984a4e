#pragma once

// Where plugins send events for the page. The application framework's
// implementation delivers them to the web views from any thread.

#include "plugins/core/plugin.h"

namespace tovix::plugins {

class EventSink {
public:
    virtual ~EventSink() = default;
    // To every web view; `target` empty means all, else the one so labelled.
    virtual void emit(std::string const& event, Json const& payload, std::string const& target = {}) = 0;
};

}
