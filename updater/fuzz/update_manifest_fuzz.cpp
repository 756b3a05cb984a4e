// Update manifests as the update host serves them.

#include "updater/hotswap_manifest.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    (void)tovix::updater::read_hotswap_manifest(std::string_view(reinterpret_cast<char const*>(data), size));
    return 0;
}
