#pragma once

// Reads a JSON answer into a record of string fields, strictly as to content
// and leniently as to form: an object with the fields in any order (other
// members skipped, a field given twice refused) or an array of the fields in
// declared order. Nesting is limited to 128 levels and only white space may
// follow the value. Error texts end with the line and column where reading
// stopped.

#include "runtime/result.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::api {

struct StringRecordShape {
    std::string_view expectation;             // "struct SessionResponse"
    std::span<std::string_view const> fields; // declared order
    std::string_view length_expectation;      // "struct SessionResponse with 3 elements"
};

// The field values in declared order, or the reader's message.
Result<std::vector<std::string>, std::string> read_string_record(std::string_view json, StringRecordShape const&);

// As read_string_record, but the fields named in `any_value_fields` take a
// value of any JSON type and answer it as the text written (checked, and
// within the same nesting limit).
Result<std::vector<std::string>, std::string> read_record(std::string_view json, StringRecordShape const&, std::span<std::string_view const> any_value_fields);

}
