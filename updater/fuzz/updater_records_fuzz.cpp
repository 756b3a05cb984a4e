// What the updater reads back from its own store and its settings: the meta
// record beside each bundle, the settings record, version directory names and
// bundle versions. A meta record that reads writes and reads back the same.

#include "updater/hotswap_config.h"
#include "updater/hotswap_meta.h"
#include "updater/launch_check.h"
#include "updater/store_names.h"

#include <cstdlib>
#include <string_view>

using namespace tovix::updater;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (auto meta = read_hotswap_meta(text)) {
        if (auto written = write_hotswap_meta(*meta)) {
            auto again = read_hotswap_meta(*written);
            if (!again || *again != *meta)
                std::abort();
        }
    }
    (void)read_hotswap_config_text(text);
    if (auto sequence = parse_version_dir_name(text); sequence && parse_version_dir_name(version_dir_name(*sequence)) != sequence)
        std::abort();
    (void)parse_sequence_number(text);
    (void)parse_ota_version(text);
    (void)to_utf8_lossy(text);
    if (is_valid_utf8(text))
        (void)trim_white_space(text);
    return 0;
}
