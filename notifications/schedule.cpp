/*
 * Converts a notification's schedule between the page's JSON and the Schedule variant.
 * read_schedule picks the variant from the object's single key and passes the body to read_at,
 * read_on_interval or read_every. These describe their fields in a table and let read_record do
 * the walking, with a callback that stores each value by its index. schedule_to_json goes the
 * other way and writes the same keys, so its output can be read again. The order of a table and
 * the order of its switch or slots must agree, since the index is the one link between them.
 */
#include "notifications/schedule.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "notifications/record_reader.h"

namespace tovix::notifications {

namespace {

// The order must match the slots in ScheduleInterval::read, and it is also the order of the
// positional form. Swapping two rows here alone would put one unit's number into another's field.
constexpr std::array s_interval_fields {
    RecordField { "year", Absent::None },
    RecordField { "month", Absent::None },
    RecordField { "day", Absent::None },
    RecordField { "weekday", Absent::None },
    RecordField { "hour", Absent::None },
    RecordField { "minute", Absent::None },
    RecordField { "second", Absent::None },
};

struct UnitName {
    RepeatUnit unit;
    std::string_view name;
};

// Serves both directions: read_repeat_unit searches it by name and repeat_unit_name by unit. A new
// RepeatUnit needs a row here, or it can't be read and is written as an empty name.
constexpr std::array s_unit_names {
    UnitName { RepeatUnit::Year, "year" },
    UnitName { RepeatUnit::Month, "month" },
    UnitName { RepeatUnit::TwoWeeks, "twoWeeks" },
    UnitName { RepeatUnit::Week, "week" },
    UnitName { RepeatUnit::Day, "day" },
    UnitName { RepeatUnit::Hour, "hour" },
    UnitName { RepeatUnit::Minute, "minute" },
    UnitName { RepeatUnit::Second, "second" },
};

// Changes A to Z and nothing else, whatever the locale; the bytes of a multi-byte character pass
// through as they are.
std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
    });
    return out;
}

// An empty value becomes null, so the key stays in the output.
nlohmann::ordered_json optional_number(std::optional<uint8_t> value)
{
    if (!value)
        return nullptr;
    return *value;
}

// The fields of one variant, read from an object only (a struct variant).
Result<void> read_variant_fields(JsonValue const& value, std::string_view variant,
    std::span<RecordField const> fields,
    std::function<Result<void>(size_t, JsonValue const&)> const& read,
    std::function<void(size_t)> const& set_default)
{
    // read_record would take an array too, so a positional variant body is turned away here. The
    // calendar pattern inside an `interval` body doesn't pass through this check and may be
    // positional.
    if (value.kind() != JsonValue::Kind::Object)
        return fail(type_error(value, "struct variant"));
    // RecordShape holds just a view of the name, so the string has to live until read_record
    // returns.
    auto name = fmt::format("struct variant Schedule::{}", variant);
    return read_record(value, RecordShape { name, fields }, read, set_default);
}

Result<Schedule> read_at(JsonValue const& value)
{
    static constexpr std::array fields {
        RecordField { "date", Absent::Required },
        RecordField { "repeating", Absent::Default },
        RecordField { "allowWhileIdle", Absent::Default },
    };
    ScheduleAt at;
    // The callback's index is the row in `fields`. The set_default callback does nothing because
    // ScheduleAt already starts with both flags false; a default other than the initialiser would
    // need code there.
    TRY(read_variant_fields(value, "at", fields, [&](size_t i, JsonValue const& v) -> Result<void> {
        switch (i) {
        case 0: at.date = TRY(DateTime::parse(TRY(read_text(v)))); break;
        case 1: at.repeating = TRY(read_bool(v)); break;
        case 2: at.allow_while_idle = TRY(read_bool(v)); break;
        }
        return {}; }, [](size_t) {}));
    return at;
}

// The key `interval` occurs at two levels: {"interval":{"interval":{"hour":9,"minute":0}}} names
// the variant first and then its pattern, here with hour 9, minute 0 and the other units empty.
Result<Schedule> read_on_interval(JsonValue const& value)
{
    static constexpr std::array fields {
        RecordField { "interval", Absent::Required },
        RecordField { "allowWhileIdle", Absent::Default },
    };
    ScheduleOnInterval on;
    TRY(read_variant_fields(value, "interval", fields, [&](size_t i, JsonValue const& v) -> Result<void> {
        switch (i) {
        case 0: on.interval = TRY(ScheduleInterval::read(v)); break;
        case 1: on.allow_while_idle = TRY(read_bool(v)); break;
        }
        return {}; }, [](size_t) {}));
    return on;
}

// {"every":{"interval":"day","count":3}} gives Day, 3 and allow_while_idle false. The count must
// fit 0 to 255, so 256 is an error, while 0 is accepted.
Result<Schedule> read_every(JsonValue const& value)
{
    static constexpr std::array fields {
        RecordField { "interval", Absent::Required },
        RecordField { "count", Absent::Required },
        RecordField { "allowWhileIdle", Absent::Default },
    };
    ScheduleEvery every;
    TRY(read_variant_fields(value, "every", fields, [&](size_t i, JsonValue const& v) -> Result<void> {
        switch (i) {
        case 0: every.interval = TRY(read_repeat_unit(v)); break;
        case 1: every.count = TRY(read_u8(v)); break;
        case 2: every.allow_while_idle = TRY(read_bool(v)); break;
        }
        return {}; }, [](size_t) {}));
    return every;
}

}

Result<ScheduleInterval> ScheduleInterval::read(JsonValue const& value)
{
    ScheduleInterval out;
    // Row i of s_interval_fields is stored through slots[i]. The pointers lead into the local
    // `out`, which is returned only after the walk is over.
    std::optional<uint8_t>* slots[] = { &out.year, &out.month, &out.day, &out.weekday, &out.hour, &out.minute, &out.second };
    // In an object a missing unit stays empty, as null does. An array needs an item for each of
    // the seven units, since Absent::None doesn't allow a short one.
    TRY(read_record(value, RecordShape { "struct ScheduleInterval", s_interval_fields }, [&](size_t i, JsonValue const& v) -> Result<void> {
        *slots[i] = TRY(read_optional_u8(v));
        return {}; }, [](size_t) {}));
    return out;
}

nlohmann::ordered_json ScheduleInterval::to_json() const
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["year"] = optional_number(year);
    out["month"] = optional_number(month);
    out["day"] = optional_number(day);
    out["weekday"] = optional_number(weekday);
    out["hour"] = optional_number(hour);
    out["minute"] = optional_number(minute);
    out["second"] = optional_number(second);
    return out;
}

Result<RepeatUnit> read_repeat_unit(JsonValue const& value)
{
    auto text = TRY(read_text(value));
    auto lower = ascii_lower(text);
    for (auto const& [unit, name] : s_unit_names) {
        // The table's name is lowered as well, because "twoWeeks" has a capital of its own;
        // "TWOWEEKS" and "twoweeks" both match it. The error below quotes the page's own spelling.
        if (lower == ascii_lower(name))
            return unit;
    }
    return fail(read_error(fmt::format("unknown every kind '{}'", text)));
}

std::string_view repeat_unit_name(RepeatUnit unit)
{
    for (auto const& entry : s_unit_names) {
        if (entry.unit == unit)
            return entry.name;
    }
    return "";
}

Result<std::optional<Schedule>> read_schedule(JsonValue const& value)
{
    static constexpr std::string_view expected_variants = "expected one of `at`, `interval`, `every`";
    if (value.is_null())
        return std::optional<Schedule> {};
    if (value.kind() == JsonValue::Kind::String) {
        // A bare string can't be a schedule, as each variant needs a body. A known name and an
        // unknown one get different messages, so the page can tell a missing body from a misspelt
        // variant.
        auto const& name = value.as_string();
        if (name == "at" || name == "interval" || name == "every")
            return fail(read_error("invalid type: unit variant, expected struct variant"));
        return fail(read_error(fmt::format("unknown variant `{}`, {}", name, expected_variants)));
    }
    if (value.kind() != JsonValue::Kind::Object)
        return fail(type_error(value, "string or map"));
    auto const& members = value.members();
    // An empty object and one with two variants both fail here, which also makes front() below
    // valid.
    if (members.size() != 1)
        return fail(read_error(fmt::format("invalid value: map with {} entries, expected map with a single key", members.size())));
    auto const& [key, body] = members.front();
    if (key == "at")
        return TRY(read_at(body));
    if (key == "interval")
        return TRY(read_on_interval(body));
    if (key == "every")
        return TRY(read_every(body));
    return fail(read_error(fmt::format("unknown variant `{}`, {}", key, expected_variants)));
}

// Three days apart comes out as {"every":{"interval":"day","count":3,"allowWhileIdle":false}}, and
// no schedule as null. Only the `at` variant can fail, when its date can't be put into ISO 8601
// text.
Result<nlohmann::ordered_json> schedule_to_json(std::optional<Schedule> const& schedule)
{
    if (!schedule)
        return nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    std::string variant;
    if (auto const* at = std::get_if<ScheduleAt>(&*schedule)) {
        variant = "at";
        body["date"] = TRY(at->date.to_iso8601());
        body["repeating"] = at->repeating;
        body["allowWhileIdle"] = at->allow_while_idle;
    } else if (auto const* on = std::get_if<ScheduleOnInterval>(&*schedule)) {
        variant = "interval";
        body["interval"] = on->interval.to_json();
        body["allowWhileIdle"] = on->allow_while_idle;
    } else {
        // The two other alternatives are ruled out above. A fourth type added to Schedule would
        // land here and make std::get throw, so it needs a branch of its own.
        auto const& every = std::get<ScheduleEvery>(*schedule);
        variant = "every";
        body["interval"] = std::string(repeat_unit_name(every.interval));
        body["count"] = every.count;
        body["allowWhileIdle"] = every.allow_while_idle;
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out[variant] = std::move(body);
    return out;
}

}
