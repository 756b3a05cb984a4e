#pragma once

// The description of this installation that every request carries.

#include "tovix-api/src/client/client_identity.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::api {

// Fields in their stored order.
struct DeviceInfo {
    uint8_t device_type { 2 };
    std::string device_id;
    std::string os;
    std::string screen_resolution;
    std::string total_ram;
    std::string advertising_id;
    std::string device_model;
    std::string manufacturer;
    std::string timezone;
    std::string locale;
    std::string accept_language;
    std::string build_id;

    bool operator==(DeviceInfo const&) const = default;
};

// A new default description with fresh random ids and the system time zone.
DeviceInfo default_device_info();
// The same with a given time-zone lookup (none = the lookup failed).
DeviceInfo default_device_info(std::function<std::optional<std::string>()> const& time_zone_lookup);

// The IANA time-zone name of the system (/etc/localtime, else /etc/timezone).
std::optional<std::string> system_time_zone();
// A name made of ASCII letters, digits, '/', '_', '+' and '-'; anything else gives "UTC".
std::string checked_time_zone(std::optional<std::string> const& name);

// 16 lower-case hexadecimal digits, zero-padded.
std::string format_device_id(uint64_t value);
// A random version-4 UUID in lower-case hyphenated form.
std::string random_uuid_v4();
// Replaces ';' by a space and trims white space.
std::string header_field(std::string_view text);

// "id/version;build;Free;os;model;manufacturer"
std::string build_user_agent(ClientIdentity const&, DeviceInfo const&);

}
