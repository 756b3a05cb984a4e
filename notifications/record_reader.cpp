/*
 * Turns the page's JSON text into a JsonValue tree and its values into typed fields. read_record
 * walks one object or array against a table of fields and passes each value to the caller's `read`
 * by field index. Those callbacks use the small readers below, which check the JSON kind first and
 * report a mismatch through type_error. The first failure ends the walk, so a record may be half
 * filled when an error comes back and is then not to be used.
 */
#include "notifications/record_reader.h"

#include <fmt/format.h>
#include <limits>

namespace tovix::notifications {

Result<JsonValue> parse_page_json(std::string_view text)
{
    // Repeated keys have to survive parsing, because read_record is the one that refuses them and
    // names the field.
    static JsonReadOptions const options { .max_depth = 256, .too_deep_text = "JSON nested too deeply", .refuse_repeated_key = {}, .refuse_byte_order_mark = false };
    return JsonValue::parse(text, options);
}

Error read_error(std::string message)
{
    return Error::invalid_argument(std::move(message));
}

Error type_error(JsonValue const& value, std::string_view expected)
{
    return read_error(fmt::format("invalid type: {}, expected {}", value.describe(), expected));
}

Result<void> read_record(JsonValue const& value, RecordShape const& shape,
    std::function<Result<void>(size_t, JsonValue const&)> const& read,
    std::function<void(size_t)> const& set_default)
{
    auto const& fields = shape.fields;
    if (value.kind() == JsonValue::Kind::Object) {
        std::vector<bool> seen(fields.size(), false);
        // `read` runs in the page's key order, not the table's, so a callback can't count on an
        // earlier field being set. An unknown key leaves index at fields.size() and is skipped,
        // even when it is repeated.
        for (auto const& [key, member] : value.members()) {
            size_t index = 0;
            while (index < fields.size() && fields[index].key != key)
                ++index;
            if (index == fields.size())
                continue;
            // The first value has already been read by now: {"title":"a","title":"b"} stores "a"
            // and then fails.
            if (seen[index])
                return fail(read_error(fmt::format("duplicate field `{}`", key)));
            seen[index] = true;
            TRY(read(index, member));
        }
        // Absent fields are looked at after the present ones, so a bad value is reported ahead of
        // a missing field.
        for (size_t index = 0; index < fields.size(); ++index) {
            if (seen[index])
                continue;
            switch (fields[index].absent) {
            case Absent::Required:
                return fail(read_error(fmt::format("missing field `{}`", fields[index].key)));
            case Absent::Default:
                set_default(index);
                break;
            // No callback runs here, so the caller's record must start with this field empty.
            case Absent::None:
                break;
            }
        }
        return {};
    }
    if (value.kind() == JsonValue::Kind::Array) {
        auto const& items = value.items();
        auto length_error = [&] {
            return read_error(fmt::format("invalid length {}, expected {} with {} elements",
                items.size(), shape.name, fields.size()));
        };
        // With fields Required, Default, Default and a one-item array, index 0 is read and 1 and 2
        // take their defaults. A None field past the end fails just as a Required one does.
        for (size_t index = 0; index < fields.size(); ++index) {
            if (index < items.size()) {
                TRY(read(index, items[index]));
            } else if (fields[index].absent == Absent::Default) {
                set_default(index);
            } else {
                return fail(length_error());
            }
        }
        // Surplus items are refused last, so a wrong item among the expected ones is reported
        // first.
        if (items.size() > fields.size())
            return fail(length_error());
        return {};
    }
    return fail(type_error(value, shape.name));
}

Result<std::string> read_text(JsonValue const& value)
{
    if (value.kind() != JsonValue::Kind::String)
        return fail(type_error(value, "a string"));
    return value.as_string();
}

// Together with Absent::None this gives null and a missing key the same result.
Result<std::optional<std::string>> read_optional_text(JsonValue const& value)
{
    if (value.is_null())
        return std::optional<std::string> {};
    return TRY(read_text(value));
}

Result<bool> read_bool(JsonValue const& value)
{
    if (value.kind() != JsonValue::Kind::Boolean)
        return fail(type_error(value, "a boolean"));
    return value.as_bool();
}

namespace {

// The comparison is made in int64_t before narrowing, so 300 read as uint8_t fails with its own
// number in the message and doesn't wrap to 44.
template<typename Int>
Result<Int> read_int(JsonValue const& value, std::string_view type_name)
{
    using Limits = std::numeric_limits<Int>;
    if (value.kind() == JsonValue::Kind::Integer) {
        auto v = value.as_int();
        if (v >= int64_t(Limits::min()) && v <= int64_t(Limits::max()))
            return Int(v);
        return fail(read_error(fmt::format("invalid value: integer `{}`, expected {}", v, type_name)));
    }
    // Refused without a range check, so a number that fits has to arrive as Integer.
    if (value.kind() == JsonValue::Kind::Unsigned)
        return fail(read_error(fmt::format("invalid value: integer `{}`, expected {}", value.as_uint(), type_name)));
    return fail(type_error(value, type_name));
}

}

Result<int32_t> read_i32(JsonValue const& value)
{
    return read_int<int32_t>(value, "i32");
}

Result<uint8_t> read_u8(JsonValue const& value)
{
    return read_int<uint8_t>(value, "u8");
}

Result<std::optional<uint8_t>> read_optional_u8(JsonValue const& value)
{
    if (value.is_null())
        return std::optional<uint8_t> {};
    return TRY(read_u8(value));
}

// One item that isn't a string fails the whole list; an empty array gives an empty list.
Result<std::vector<std::string>> read_text_list(JsonValue const& value)
{
    if (value.kind() != JsonValue::Kind::Array)
        return fail(type_error(value, "a sequence"));
    std::vector<std::string> out;
    for (auto const& item : value.items())
        out.push_back(TRY(read_text(item)));
    return out;
}

}
