#pragma once

// Small text helpers for reading what the service (or something in front of
// it) sent: lossy UTF-8 decoding, Unicode white-space trimming, debug quoting.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::api {

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Trims Unicode white space (the White_Space property) at both ends of valid UTF-8.
std::string_view trim_unicode(std::string_view text);

// A form field the member may leave out: absent, null or empty after
// Unicode trimming is none, anything else the trimmed text.
std::optional<std::string> optional_trimmed(std::optional<std::string> const& text);

// Trims ASCII white space (tab, line feed, form feed, carriage return, space).
std::string_view trim_ascii(std::string_view text);

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view text);

// The byte offset of the first ASCII-case-insensitive match of `needle` at or
// after `from`, or npos.
size_t find_ascii_nocase(std::string_view haystack, std::string_view needle, size_t from = 0);

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string_view first_scalars(std::string_view text, size_t count);

// Cuts valid UTF-8 text to at most `max_bytes`, backing off to a character boundary.
std::string_view cut_at_char_boundary(std::string_view text, size_t max_bytes);

// Whether the bytes are one complete JSON value (surrounding white space
// allowed) nested no deeper than 128 levels.
bool is_json_value(std::string_view bytes);

}
