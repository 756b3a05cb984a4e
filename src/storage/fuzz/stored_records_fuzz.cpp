// Records read back from the key store: a session, a signing key, device
// facts, a saved account and the account index. Whatever decodes must encode
// and decode again.

#include "src/storage/device_info_codec.h"
#include "src/storage/saved_account_codec.h"
#include "src/storage/session_codec.h"

#include <cstdlib>
#include <span>

using namespace tovix::storage;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::span<std::uint8_t const> bytes(data, size);
    if (auto session = decode_stored_session(bytes); session && !decode_stored_session(encode_stored_session(*session)))
        std::abort();
    if (auto key = decode_signing_key(bytes); key && !decode_signing_key(encode_signing_key(*key)))
        std::abort();
    if (auto device = decode_device_info(bytes); device && !decode_device_info(encode_device_info(*device)))
        std::abort();
    if (auto account = decode_saved_account(bytes); account && !decode_saved_account(encode_saved_account(*account)))
        std::abort();
    if (auto index = decode_account_index(bytes); index && !decode_account_index(encode_account_index(*index)))
        std::abort();
    return 0;
}
