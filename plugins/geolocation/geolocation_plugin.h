#pragma once

// The page's geolocation plugin ("geolocation"). On the desktop the page
// takes positions from the web view's own geolocation, which the shell grants
// to the program's pages; this plugin only reports that permission.
//   check_permissions, request_permissions -> {location, coarseLocation}
// with "granted", "denied" or "prompt".

#include "plugins/core/plugin.h"

namespace tovix::plugins {

class GeolocationPlugin final : public SyncPlugin {
public:
    explicit GeolocationPlugin(std::string state = "granted")
        : m_state(std::move(state))
    {
    }
    std::string_view name() const override { return "geolocation"; }

protected:
    CommandResult handle(Call const& call) override;

private:
    std::string m_state;
};

}
