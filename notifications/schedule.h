#pragma once

// When a notification is due: at a moment, on a calendar pattern, or every
// so many units. Read from the page and written back in active records.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <variant>

#include "notifications/date_time.h"
#include "notifications/record_reader.h"
#include "runtime/result.h"

namespace tovix::notifications {

struct ScheduleInterval {
    std::optional<uint8_t> year;
    std::optional<uint8_t> month;
    std::optional<uint8_t> day;
    std::optional<uint8_t> weekday;
    std::optional<uint8_t> hour;
    std::optional<uint8_t> minute;
    std::optional<uint8_t> second;

    [[nodiscard]] static Result<ScheduleInterval> read(JsonValue const&);
    nlohmann::ordered_json to_json() const;
    bool operator==(ScheduleInterval const&) const = default;
};

enum class RepeatUnit {
    Year,
    Month,
    TwoWeeks,
    Week,
    Day,
    Hour,
    Minute,
    Second,
};

// Matched without regard to case; the name written is the canonical one.
[[nodiscard]] Result<RepeatUnit> read_repeat_unit(JsonValue const&);
std::string_view repeat_unit_name(RepeatUnit);

struct ScheduleAt {
    DateTime date;
    bool repeating { false };
    bool allow_while_idle { false };
    bool operator==(ScheduleAt const&) const = default;
};

struct ScheduleOnInterval {
    ScheduleInterval interval;
    bool allow_while_idle { false };
    bool operator==(ScheduleOnInterval const&) const = default;
};

struct ScheduleEvery {
    RepeatUnit interval { RepeatUnit::Day };
    uint8_t count { 0 };
    bool allow_while_idle { false };
    bool operator==(ScheduleEvery const&) const = default;
};

using Schedule = std::variant<ScheduleAt, ScheduleOnInterval, ScheduleEvery>;

// null gives none; otherwise an object with exactly one member naming the variant.
[[nodiscard]] Result<std::optional<Schedule>> read_schedule(JsonValue const&);
[[nodiscard]] Result<nlohmann::ordered_json> schedule_to_json(std::optional<Schedule> const&);

}
