// The upload commands' `edit` argument from outside JSON: any text either
// reads as a record or gives a refusal text, never anything else.

#include "src/upload/edit_records.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto value = nlohmann::json::parse(data, data + size, nullptr, false);
    if (value.is_discarded())
        return 0;
    auto edit = tovix::upload::read_video_edit(&value);
    if (!edit && edit.error().empty())
        std::abort();
    return 0;
}
