// The records of a browser sign-in: the service's "/config" answer, where any
// fault makes the whole answer unusable, and the birthday the page gives as
// milliseconds (the input's first eight bytes), which either formats as a
// date or is refused.

#include "src/signin/provider_records.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    (void)tovix::signin::decode_public_config(text);
    if (size >= sizeof(std::int64_t)) {
        std::int64_t milliseconds = 0;
        std::memcpy(&milliseconds, data, sizeof milliseconds);
        if (auto birthday = tovix::signin::format_birthday(milliseconds); birthday && birthday->size() < 10)
            std::abort();
    }
    return 0;
}
