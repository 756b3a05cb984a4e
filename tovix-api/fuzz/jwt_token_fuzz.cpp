// Tokens as the service hands them out: three base64url parts, the middle
// one JSON claims. Decoding never checks the signature, so any text may come.

#include "tovix-api/src/auth/session_records.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view token(reinterpret_cast<char const*>(data), size);
    if (auto claims = tovix::api::decode_jwt_claims(token))
        (void)tovix::api::restriction_from_claims(*claims);
    return 0;
}
