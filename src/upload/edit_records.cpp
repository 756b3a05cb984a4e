/*
 * Turns the JSON of a video edit into media::VideoEdit, or into an error text that says what was
 * wrong. Each record reader lists its fields in a table of names and small readers that store into
 * a local record, and read_record runs that table over either an object or an array. The readers
 * nest, from the edit to the reencoded video, its audio and their chunks. The first error travels
 * up through TRY and ends the whole read, so a caller does not get a partly filled edit.
 */
#include "src/upload/edit_records.h"

#include "src/lib/command_args.h"

#include <functional>
#include <limits>
#include <span>
#include <string_view>

namespace tovix::upload {

namespace {

using nlohmann::json;
using media::ChunkSpec;
using media::Reencoded;
using media::ReencodedAudio;
using media::VideoEdit;

// The void default is for field readers, which store their value themselves and report only
// failure.
template<typename T = void>
using Read = Result<T, std::string>;

std::string invalid_type(json const& value, std::string_view expected)
{
    return "invalid type: " + describe_json_type(value) + ", expected " + std::string(expected);
}

// Integers written without fraction or exponent, within the field's range.
template<typename T>
Read<T> read_integer(json const& value, std::string_view type)
{
    // A value of 70000 for a u16 field gives "invalid value: integer `70000`, expected u16".
    auto out_of_range = [&] { return "invalid value: integer `" + value.dump() + "`, expected " + std::string(type); };
    // nlohmann also counts unsigned values as integers, so this test has to come first. Otherwise
    // values above the int64 maximum would be read as signed.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return fail(out_of_range());
        return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        // For unsigned fields the minimum is 0, so -1 is refused here.
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
            return fail(out_of_range());
        // The v > 0 test keeps negative values out of the unsigned comparison, where -1 would
        // become 18446744073709551615 and be refused even for an i64.
        if (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return fail(out_of_range());
        return static_cast<T>(v);
    }
    // Numbers written with a fraction or exponent land here, even 1.0, and so do integers too
    // large for 64 bits, which nlohmann parses as floating point.
    return fail(invalid_type(value, type));
}

Read<std::string> read_string(json const& value)
{
    if (!value.is_string())
        return fail(invalid_type(value, "a string"));
    return value.get<std::string>();
}

Read<bool> read_bool(json const& value)
{
    if (!value.is_boolean())
        return fail(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

// One row of a record's table. Its place in the table is also its position in the array form, so
// reordering rows changes which arrays are accepted. The readers capture the local record by
// reference and must not outlive the function that builds them.
struct Field {
    std::string_view name;
    bool required;
    std::function<Read<>(json const&)> read;
};

// One record in either form. Required fields that never occurred are named
// in field order once every key is read.
Read<> read_record(json const& value, std::string_view record, std::span<Field const> fields, std::size_t least_elements)
{
    std::vector<bool> seen(fields.size(), false);
    if (value.is_array()) {
        std::size_t n = value.size();
        // The lower bound leaves out trailing optional fields, but the message names the full
        // count: a VideoEdit of one element is told to have 3.
        if (n < least_elements)
            return fail("invalid length " + std::to_string(n) + ", expected " + std::string(record) + " with "
                + std::to_string(fields.size()) + " elements");
        if (n > fields.size())
            return fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
        // Elements are matched by position, so optional fields have to come last in the table.
        // Those beyond the end of the array keep their defaults.
        for (std::size_t i = 0; i < n; ++i)
            TRY(fields[i].read(value[i]));
        return {};
    }
    if (!value.is_object())
        return fail(invalid_type(value, record));
    // nlohmann's object is a std::map: keys come in ascending byte order.
    for (auto const& [key, member] : value.items()) {
        // A key that matches no row is ignored. Readers run in key order, not table order: if both
        // startMs and maxMs are bad, the error is about maxMs.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name == key) {
                TRY(fields[i].read(member));
                // A key with a null value still counts as present. For a required field its reader
                // then reports a wrong type, not a missing field.
                seen[i] = true;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i])
            return fail("missing field `" + std::string(fields[i].name) + "`");
    }
    return {};
}

Read<ChunkSpec> read_chunk(json const& value)
{
    if (!value.is_object() && !value.is_array())
        return fail(invalid_type(value, "struct ChunkSpec"));
    ChunkSpec chunk;
    Field const fields[] = {
        { "size", true, [&](json const& v) -> Read<> { chunk.size = TRY(read_integer<std::uint32_t>(v, "u32")); return {}; } },
        { "timestampUs", true, [&](json const& v) -> Read<> { chunk.timestamp_us = TRY(read_integer<std::int64_t>(v, "i64")); return {}; } },
        { "key", true, [&](json const& v) -> Read<> { chunk.key = TRY(read_bool(v)); return {}; } },
    };
    // All three fields are required, so the array form needs exactly three elements, such as
    // [1200, 0, true].
    TRY(read_record(value, "struct ChunkSpec", fields, 3));
    return chunk;
}

Read<std::vector<ChunkSpec>> read_chunks(json const& value)
{
    if (!value.is_array())
        return fail(invalid_type(value, "a sequence"));
    std::vector<ChunkSpec> chunks;
    chunks.reserve(value.size());
    // The first bad chunk ends the read, and the chunks gathered so far are dropped.
    for (auto const& element : value)
        chunks.push_back(TRY(read_chunk(element)));
    return chunks;
}

Read<std::optional<ReencodedAudio>> read_audio(json const& value)
{
    // An explicit null means the same as leaving the audio out.
    if (value.is_null())
        return std::optional<ReencodedAudio> {};
    if (!value.is_object() && !value.is_array())
        return fail(invalid_type(value, "struct ReencodedAudio"));
    ReencodedAudio audio;
    Field const fields[] = {
        { "sampleRate", true, [&](json const& v) -> Read<> { audio.sample_rate = TRY(read_integer<std::uint32_t>(v, "u32")); return {}; } },
        { "channels", true, [&](json const& v) -> Read<> { audio.channels = TRY(read_integer<std::uint16_t>(v, "u16")); return {}; } },
        { "config", true, [&](json const& v) -> Read<> { audio.config = TRY(read_string(v)); return {}; } },
        { "chunks", true, [&](json const& v) -> Read<> { audio.chunks = TRY(read_chunks(v)); return {}; } },
    };
    TRY(read_record(value, "struct ReencodedAudio", fields, 4));
    return std::optional(std::move(audio));
}

Read<std::optional<Reencoded>> read_reencoded(json const& value)
{
    if (value.is_null())
        return std::optional<Reencoded> {};
    if (!value.is_object() && !value.is_array())
        return fail(invalid_type(value, "struct Reencoded"));
    Reencoded reencoded;
    Field const fields[] = {
        { "stagedId", true, [&](json const& v) -> Read<> { reencoded.staged_id = TRY(read_string(v)); return {}; } },
        { "width", true, [&](json const& v) -> Read<> { reencoded.width = TRY(read_integer<std::uint32_t>(v, "u32")); return {}; } },
        { "height", true, [&](json const& v) -> Read<> { reencoded.height = TRY(read_integer<std::uint32_t>(v, "u32")); return {}; } },
        { "avcc", true, [&](json const& v) -> Read<> { reencoded.avcc = TRY(read_string(v)); return {}; } },
        { "chunks", true, [&](json const& v) -> Read<> { reencoded.chunks = TRY(read_chunks(v)); return {}; } },
        { "audio", false, [&](json const& v) -> Read<> { reencoded.audio = TRY(read_audio(v)); return {}; } },
    };
    // Five of the six fields are required. An array that stops after chunks leaves the audio
    // unset.
    TRY(read_record(value, "struct Reencoded", fields, 5));
    return std::optional(std::move(reencoded));
}

}

// A null pointer and a JSON null both succeed with an empty optional, so callers can tell "no
// edit" from a malformed one.
Result<std::optional<VideoEdit>, std::string> read_video_edit(json const* value)
{
    if (!value || value->is_null())
        return std::optional<VideoEdit> {};
    if (!value->is_object() && !value->is_array())
        return fail(invalid_type(*value, "struct VideoEdit"));
    VideoEdit edit;
    Field const fields[] = {
        { "startMs", true, [&](json const& v) -> Read<> { edit.start_ms = TRY(read_integer<std::uint64_t>(v, "u64")); return {}; } },
        { "maxMs", true, [&](json const& v) -> Read<> { edit.max_ms = TRY(read_integer<std::uint64_t>(v, "u64")); return {}; } },
        { "reencoded", false, [&](json const& v) -> Read<> { edit.reencoded = TRY(read_reencoded(v)); return {}; } },
    };
    // Two elements are enough: [0, 5000] sets start_ms to 0 and max_ms to 5000 and leaves
    // reencoded empty.
    TRY(read_record(*value, "struct VideoEdit", fields, 2));
    return std::optional(std::move(edit));
}

}
