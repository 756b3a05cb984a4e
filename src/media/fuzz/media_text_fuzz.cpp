// The texts media commands take from the page: staged ids and base64 chunks.

#include "src/media/staged_store.h"
#include "src/media/strict_base64.h"

#include <cstdlib>
#include <string_view>

// Feeds arbitrary bytes to the staged id parser and the strict base64 decoder, aborting when an
// accepted id is not its own 36-character canonical form or holds a slash, or when a decoded
// length is wrong.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace tovix::media;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (auto id = canonical_staged_id(text)) {
        if (id->size() != 36 || canonical_staged_id(*id) != *id || id->find('/') != std::string::npos)
            std::abort();
    }
    auto decoded = decode_strict_base64(text);
    // Four characters give three bytes, less one for each closing '=': "QQ==" gives 3 - 1 - 1 = 1.
    if (decoded && decoded->size() != size / 4 * 3 - (size && text.back() == '=') - (size > 1 && text[size - 2] == '='))
        std::abort();
    return 0;
}
