#pragma once

// A date-time with its UTC offset, to the nanosecond, as schedules carry it.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace tovix::notifications {

struct DateTime {
    int year { 1970 };
    int month { 1 };
    int day { 1 };
    int hour { 0 };
    int minute { 0 };
    int second { 0 };
    uint32_t nanosecond { 0 };
    int offset_minutes { 0 };

    // ISO 8601 with an offset, extended ("2024-05-01T10:00:00.5+02:00") or
    // basic ("20240501T100000Z") form; fraction with "." or ",".
    [[nodiscard]] static Result<DateTime> parse(std::string_view text);

    // Extended form with nine fractional digits and "Z" for a zero offset.
    // Years outside 0..9999 cannot be written.
    [[nodiscard]] Result<std::string> to_iso8601() const;

    bool operator==(DateTime const&) const = default;
};

}
