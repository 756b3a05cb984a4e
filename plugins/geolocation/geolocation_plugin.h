#pragma once

// The page's geolocation plugin ("geolocation").
//   check_permissions, request_permissions -> {location, coarseLocation}
//     with "granted", "denied" or "prompt";
//   get_current_position {enableHighAccuracy?, timeout? (ms), maximumAge? (ms)},
//     also inside `options` -> {timestamp, coords: {latitude, longitude,
//     accuracy, altitude, altitudeAccuracy, speed, heading}} (unknown values null).
// A position no older than `maximumAge` is answered again without asking the
// service. get_current_position blocks until the service answers or the
// time-out passes (at most two minutes): the bridge runs it off the main thread.

#include "plugins/core/plugin.h"
#include "plugins/geolocation/position_source.h"

#include <mutex>
#include <optional>

namespace tovix::plugins {

class GeolocationPlugin final : public SyncPlugin {
public:
    explicit GeolocationPlugin(PositionSource const& source, std::string state = "granted")
        : m_source(source)
        , m_state(std::move(state))
    {
    }
    std::string_view name() const override { return "geolocation"; }

protected:
    CommandResult handle(Call const& call) override;

private:
    CommandResult current_position(Call const& call);

    PositionSource const& m_source;
    std::string m_state;
    std::mutex m_mutex;
    std::optional<Position> m_last;
};

}
