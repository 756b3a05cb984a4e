/*
 * Decodes records, sequences and single values from a MsgpackReader. A caller reads a head and
 * passes it on with a shape; read_record then works out which field comes next and calls back to
 * have its value read. The callback must consume exactly one value from the same reader, because
 * the next key or element is read from where it stops. Errors return at once, so leave is reached
 * only after a container was read in full.
 */
#include "src/storage/record_reader.h"

#include <limits>
#include <vector>

namespace tovix::storage {

using Kind = MsgpackHead::Kind;

// An unknown name or position is not an error here: the result comes back with no index, and the
// caller decides. read_record skips such a key, while a union reader can refuse it.
Result<Identifier> identify(MsgpackHead const& head, std::span<std::string_view const> names, std::string_view expectation)
{
    Identifier id;
    if (head.kind == Kind::Str || head.kind == Kind::Bin) {
        id.name = std::string(head.text());
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == head.text()) {
                id.index = i;
                break;
            }
        }
        return id;
    }
    if (head.kind == Kind::UInt) {
        id.by_position = true;
        id.position = head.uint;
        // The range check is done on the full 64-bit number before the cast, so a huge position
        // cannot shrink into a valid index. With two names, position 1 matches and position 2 does
        // not.
        if (head.uint < names.size())
            id.index = static_cast<size_t>(head.uint);
        return id;
    }
    return fail(decode_error::invalid_type(head, expectation));
}

Result<void> read_record(MsgpackReader& reader, MsgpackHead const& head, RecordShape const& shape, FieldReader const& read_field)
{
    size_t const field_count = shape.fields.size();
    if (head.kind == Kind::Map) {
        TRY(reader.enter());
        // Tracks fields by index, not by the key as written, so one field given once by name and
        // once by position counts as a duplicate.
        std::vector<bool> seen(field_count, false);
        for (uint32_t entry = 0; entry < head.count; ++entry) {
            auto key = TRY(reader.read_head());
            auto id = TRY(identify(key, shape.fields, "field identifier"));
            if (!id.index) {
                // The value of an unknown key must still be consumed, or the loop would take it
                // for the next key.
                TRY(reader.skip_value());
                continue;
            }
            if (seen[*id.index])
                return fail(decode_error::duplicate_field(shape.fields[*id.index]));
            seen[*id.index] = true;
            TRY(read_field(*id.index));
        }
        // For a missing field with a default, read_field is not called, so the caller's object
        // keeps its initial value.
        for (size_t i = 0; i < field_count; ++i) {
            if (!seen[i] && !shape.has_default[i])
                return fail(decode_error::missing_field(shape.fields[i]));
        }
        reader.leave();
        return {};
    }
    if (head.kind == Kind::Array) {
        TRY(reader.enter());
        // An array has no keys, so only fields at its end can be absent; a field before them
        // cannot be left out on its own.
        size_t present = std::min<size_t>(head.count, field_count);
        auto const& defaults = shape.array_default.empty() ? shape.has_default : shape.array_default;
        for (size_t i = present; i < field_count; ++i) {
            // Stops at the first absent field that has no default. With four fields of which only
            // the last has one, an array of 2 reads fields 0 and 1, then fails with length 2.
            if (!defaults[i]) {
                // Read what is there first: a bad element reports before the length.
                for (size_t k = 0; k < present; ++k)
                    TRY(read_field(k));
                return fail(decode_error::invalid_length(i, shape.expectation));
            }
        }
        for (size_t i = 0; i < present; ++i)
            TRY(read_field(i));
        // Extra elements are refused, unlike unknown map keys. The check comes after the field
        // reads, so a bad element is reported first.
        if (head.count > field_count)
            return fail(decode_error::length_mismatch(field_count));
        reader.leave();
        return {};
    }
    return fail(decode_error::invalid_type(head, shape.name));
}

// Each call of read_element must read its own head; an empty array succeeds without calling it.
Result<void> read_sequence(MsgpackReader& reader, MsgpackHead const& head, std::function<Result<void>()> const& read_element)
{
    if (head.kind != Kind::Array)
        return fail(decode_error::invalid_type(head, "a sequence"));
    TRY(reader.enter());
    for (uint32_t i = 0; i < head.count; ++i)
        TRY(read_element());
    reader.leave();
    return {};
}

// Takes a head that is already read, so callers can test for nil first. String and binary forms
// are both accepted if their bytes are valid UTF-8.
Result<std::string> text_from(MsgpackHead const& head)
{
    if (head.kind == Kind::Str) {
        auto problem = decode_error::utf8_problem(head.bytes);
        if (!problem.empty())
            return fail(Error::invalid_argument("string found to be invalid utf8: " + problem));
        return std::string(head.text());
    }
    if (head.kind == Kind::Bin) {
        // Bad UTF-8 in a binary value is reported as a byte array where a string was expected,
        // without the detail given for a string.
        if (!decode_error::utf8_problem(head.bytes).empty())
            return fail(decode_error::invalid_value("byte array", "a string"));
        return std::string(head.text());
    }
    return fail(decode_error::invalid_type(head, "a string"));
}

Result<std::string> read_text(MsgpackReader& reader)
{
    auto head = TRY(reader.read_head());
    return text_from(head);
}

namespace {

// An integer head as a signed 128-bit value, or the refusal for other kinds.
Result<__int128> integer_of(MsgpackHead const& head, std::string_view expected)
{
    // 128 bits hold the full unsigned and signed 64-bit ranges, so one comparison serves both. In
    // a signed 64-bit value, 2^64-1 would turn into -1.
    if (head.kind == Kind::UInt)
        return static_cast<__int128>(head.uint);
    if (head.kind == Kind::Int)
        return static_cast<__int128>(head.sint);
    return fail(decode_error::invalid_type(head, expected));
}

template<typename T>
Result<T> read_integer(MsgpackReader& reader, std::string_view expected)
{
    auto head = TRY(reader.read_head());
    __int128 value = TRY(integer_of(head, expected));
    // Checked before the narrowing cast: for uint8_t, 255 passes while 256 and -1 are refused.
    if (value < static_cast<__int128>(std::numeric_limits<T>::min()) || value > static_cast<__int128>(std::numeric_limits<T>::max()))
        return fail(decode_error::invalid_value(MsgpackReader::describe(head), expected));
    return static_cast<T>(value);
}

}

Result<uint64_t> read_u64(MsgpackReader& reader) { return read_integer<uint64_t>(reader, "u64"); }
Result<int64_t> read_i64(MsgpackReader& reader) { return read_integer<int64_t>(reader, "i64"); }
Result<uint8_t> read_u8(MsgpackReader& reader) { return read_integer<uint8_t>(reader, "u8"); }

Result<bool> read_bool(MsgpackReader& reader)
{
    auto head = TRY(reader.read_head());
    if (head.kind != Kind::Bool)
        return fail(decode_error::invalid_type(head, "a boolean"));
    return head.boolean;
}

Result<std::optional<std::string>> read_optional_text(MsgpackReader& reader)
{
    auto head = TRY(reader.read_head());
    // The head is already consumed by this test, so the text must come from text_from; read_text
    // would read the next value instead.
    if (head.kind == Kind::Nil)
        return std::optional<std::string> {};
    return std::optional<std::string> { TRY(text_from(head)) };
}

Result<std::optional<int64_t>> read_optional_i64(MsgpackReader& reader)
{
    auto head = TRY(reader.read_head());
    if (head.kind == Kind::Nil)
        return std::optional<int64_t> {};
    __int128 value = TRY(integer_of(head, "i64"));
    // Only an unsigned head above INT64_MAX can fail here, since a signed one already fits.
    if (value < INT64_MIN || value > INT64_MAX)
        return fail(decode_error::invalid_value(MsgpackReader::describe(head), "i64"));
    return std::optional<int64_t> { static_cast<int64_t>(value) };
}

}
