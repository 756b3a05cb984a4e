#pragma once

// The service's clock as seen through the date headers of its answers, and
// the timestamps request signatures carry.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovix::api {

// Seconds since the Unix epoch of an HTTP-date (IMF-fixdate, RFC 850 or
// asctime form); none when the text is not one or lies before the epoch.
std::optional<int64_t> parse_http_date(std::string_view text);

// The offset (server minus local, in ms) a date header gives, or none when it
// cannot be used. `local_ms` below zero counts as zero.
std::optional<int64_t> clock_offset_from_date(std::string_view date_value, int64_t local_ms);

// local_ms + offset, or 0 when that is not above zero.
uint64_t signing_timestamp(int64_t local_ms, int64_t offset_ms);

// The system clock in whole Unix milliseconds (0 before the epoch).
int64_t system_now_ms();

}
