/*
 * Answers a page's location commands from a remembered position or from a PositionSource. A
 * position request passes the permission state, then its options, then the remembered position,
 * and reaches the source only when that one is missing or too old. The last position found is
 * shared between calls under m_mutex.
 */
#include "plugins/geolocation/geolocation_plugin.h"

#include "plugins/core/args.h"

#include <algorithm>
#include <chrono>

namespace tovix::plugins {

namespace {

constexpr std::chrono::milliseconds s_longest_wait = std::chrono::minutes(2);

// An absent or null option gives an empty optional, so the caller picks the default; a text or a
// number below zero is an error that names the key.
Result<std::optional<double>> optional_number(Json const& options, char const* key)
{
    auto it = options.find(key);
    if (it == options.end() || it->is_null())
        return std::optional<double> {};
    if (!it->is_number() || it->get<double>() < 0)
        return fail(Error::invalid_argument(std::string("invalid argument ") + key + ": expected a number of milliseconds"));
    return std::optional(it->get<double>());
}

Json or_null(std::optional<double> value)
{
    return value ? Json(*value) : Json(nullptr);
}

Json position_record(Position const& position)
{
    return {
        { "timestamp", position.timestamp_ms },
        { "coords",
            {
                { "latitude", position.latitude },
                { "longitude", position.longitude },
                { "accuracy", position.accuracy },
                { "altitude", or_null(position.altitude) },
                { "altitudeAccuracy", nullptr },
                { "speed", or_null(position.speed) },
                { "heading", or_null(position.heading) },
            } },
    };
}

std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}

CommandResult GeolocationPlugin::handle(Call const& call)
{
    if (call.command == "check_permissions" || call.command == "request_permissions")
        return Answer(Json { { "location", m_state }, { "coarseLocation", m_state } });
    if (call.command == "get_current_position")
        return current_position(call);
    return fail(command_not_found(call.command));
}

CommandResult GeolocationPlugin::current_position(Call const& call)
{
    if (m_state != "granted")
        return fail(Error(Error::Code::PermissionDenied, "permission denied: location access is off"));
    auto options = call.args;
    // A nested object replaces the outer arguments entirely; the two are not merged.
    if (auto inner = call.args.find("options"); inner != call.args.end() && inner->is_object())
        options = *inner;
    PositionRequest request;
    request.high_accuracy = TRY(bool_arg(options, "enableHighAccuracy", false));
    // Clamped while still a double: a huge page number does not fit the
    // integer, and a negative one means no waiting at all.
    if (auto timeout = TRY(optional_number(options, "timeout")))
        request.timeout = std::chrono::milliseconds(std::int64_t(std::clamp(*timeout, 0.0, double(s_longest_wait.count()))));
    auto maximum_age = TRY(optional_number(options, "maximumAge")).value_or(0);

    {
        // The lock covers this look and the later store but not the wait in locate, so a slow
        // source does not hold up a call that can be answered from m_last. With maximumAge 5000, a
        // position stamped 3000 ms ago is answered and one stamped 6000 ms ago is not.
        std::lock_guard lock(m_mutex);
        if (m_last && double(now_ms() - m_last->timestamp_ms) <= maximum_age)
            return Answer(position_record(*m_last));
    }
    // Tested after the remembered position, so a time-out of 0 can still be answered from it.
    // Fractions are cut: 0.5 counts as 0 too.
    if (request.timeout.count() == 0)
        return fail(Error::timed_out("timeout: no position within 0 ms"));
    auto position = TRY(m_source.locate(request));
    std::lock_guard lock(m_mutex);
    m_last = position;
    return Answer(position_record(position));
}

}
