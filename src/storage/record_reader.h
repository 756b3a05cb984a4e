#pragma once

// The lenient side of stored records: a record may come as a map (keys by
// name, binary name or position, in any order, unknown keys skipped) or as an
// array of its fields in declared order. Field values are read strictly.

#include "src/storage/msgpack_reader.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovix::storage {

struct RecordShape {
    std::string_view name;                      // "struct StoredSession"
    std::span<std::string_view const> fields;   // declared order
    std::span<bool const> has_default;          // may be missing from the map form
    std::string_view expectation;               // "struct StoredSession with 2 elements"
    std::span<bool const> array_default {};     // may be missing from the end of the array form; empty: as has_default
};

using FieldReader = std::function<Result<void>(size_t field)>;

// Reads a record whose head was just read; `read_field` reads the value of
// the given field from the reader.
Result<void> read_record(MsgpackReader&, MsgpackHead const& head, RecordShape const&, FieldReader const& read_field);

// Reads an array whose head was just read, calling `read_element` per element.
Result<void> read_sequence(MsgpackReader&, MsgpackHead const& head, std::function<Result<void>()> const& read_element);

Result<std::string> read_text(MsgpackReader&);
Result<std::string> text_from(MsgpackHead const&);
Result<uint64_t> read_u64(MsgpackReader&);
Result<int64_t> read_i64(MsgpackReader&);
Result<uint8_t> read_u8(MsgpackReader&);
Result<bool> read_bool(MsgpackReader&);
Result<std::optional<std::string>> read_optional_text(MsgpackReader&);
Result<std::optional<int64_t>> read_optional_i64(MsgpackReader&);

// How a map key or bare union value names one of `names`: by string or
// binary name, or by unsigned position. Other key kinds are refused with
// `expectation` ("field identifier", "variant identifier").
struct Identifier {
    std::optional<size_t> index; // the name or position matched
    std::string name;            // the name as given, for unknown names
    bool by_position { false };
    uint64_t position { 0 };
};
Result<Identifier> identify(MsgpackHead const& head, std::span<std::string_view const> names, std::string_view expectation);

}
