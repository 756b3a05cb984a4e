#pragma once

// Where the geolocation plugin gets the device's position: the desktop's
// location service GeoClue over D-Bus (on the system bus), or a stand-in.

#include "runtime/result.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tovix::plugins {

struct PositionRequest {
    bool high_accuracy { false };
    // How long the service may take to find a first position.
    std::chrono::milliseconds timeout { std::chrono::seconds(30) };
};

struct Position {
    double latitude { 0 };
    double longitude { 0 };
    // Metres.
    double accuracy { 0 };
    std::optional<double> altitude;
    std::optional<double> speed;
    std::optional<double> heading;
    // Milliseconds since the Unix epoch.
    std::int64_t timestamp_ms { 0 };
};

// Error texts begin with the kind the page tells apart: "permission denied: ",
// "timeout: " or "position unavailable: ".
class PositionSource {
public:
    virtual ~PositionSource() = default;
    [[nodiscard]] virtual Result<Position> locate(PositionRequest const&) const = 0;
};

// One GeoClue client per request: ask for a client, set who asks and how
// precisely, start it, wait for its first location (bounded by the request's
// time-out), read it and stop. Blocks the calling thread: run it off the
// main thread. Each request uses a connection of its own.
class GeoClueSource final : public PositionSource {
public:
    struct Options {
        // Empty: the system bus, where GeoClue runs.
        std::string bus_address;
        // The desktop file name GeoClue's agent shows the user.
        std::string desktop_id { "tovix" };
    };

    GeoClueSource();
    explicit GeoClueSource(Options options);
    Result<Position> locate(PositionRequest const&) const override;

private:
    Options m_options;
};

}
