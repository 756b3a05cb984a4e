#pragma once

// Reading records from JSON the way every notification record is read: an
// object (unknown keys ignored, a repeated key refused) or a positional array
// in field order. The messages follow one wording so the page sees the same
// kind of text whichever field is wrong.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json_value.h"
#include "runtime/result.h"

namespace tovix::notifications {

using tovix::JsonValue;

// The page's JSON as the records read it: repeated keys kept for the
// records to refuse, at most 256 levels deep.
[[nodiscard]] Result<JsonValue> parse_page_json(std::string_view text);

[[nodiscard]] Error read_error(std::string message);
[[nodiscard]] Error type_error(JsonValue const& value, std::string_view expected);

// What a field takes when its key is absent (or the positional form ends
// before it).
enum class Absent {
    Required, // missing in both forms fails
    None,     // an empty optional when the key is absent; a short array fails
    Default,  // the field's default in both forms
};

struct RecordField {
    std::string_view key;
    Absent absent;
};

struct RecordShape {
    std::string_view name; // "struct NotificationData"
    std::span<RecordField const> fields;
};

// Walks `value` as the record `shape`. `read` is called once per field present
// (with its index); `set_default` for every absent field marked Default.
[[nodiscard]] Result<void> read_record(JsonValue const& value, RecordShape const& shape,
    std::function<Result<void>(size_t, JsonValue const&)> const& read,
    std::function<void(size_t)> const& set_default);

[[nodiscard]] Result<std::string> read_text(JsonValue const&);
[[nodiscard]] Result<std::optional<std::string>> read_optional_text(JsonValue const&);
[[nodiscard]] Result<bool> read_bool(JsonValue const&);
[[nodiscard]] Result<int32_t> read_i32(JsonValue const&);
[[nodiscard]] Result<uint8_t> read_u8(JsonValue const&);
[[nodiscard]] Result<std::optional<uint8_t>> read_optional_u8(JsonValue const&);
[[nodiscard]] Result<std::vector<std::string>> read_text_list(JsonValue const&);

}
