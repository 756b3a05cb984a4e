// The strict reader of string records, over any text, for a
// record of plain fields and one with a field of any JSON value.

#include "tovix-api/src/json/string_record.h"

#include <array>
#include <string_view>

using namespace tovix;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    static constexpr std::array<std::string_view, 3> fields { "token", "refreshToken", "profileId" };
    static constexpr std::array<std::string_view, 1> any_value { "profileId" };
    api::StringRecordShape const shape { "struct SessionResponse", fields, "struct SessionResponse with 3 elements" };
    (void)api::read_string_record(text, shape);
    (void)api::read_record(text, shape, any_value);
    return 0;
}
