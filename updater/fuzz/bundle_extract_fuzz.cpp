// Downloaded bundles, gzip tars or plain ones, unpacked into a fresh folder
// on a memory file system. Whatever the archive says, everything made lies
// inside that folder and is a plain file or folder.

#include "updater/bundle_extract.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

fs::path scratch_root()
{
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    return base / ("bundle-extract-fuzz-" + std::to_string(::getpid()));
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static fs::path const root = scratch_root();
    fs::remove_all(root);
    fs::create_directories(root);
    fs::path const target = root / "bundle";
    fs::create_directories(target);

    tovix::updater::ExtractLimits limits;
    limits.max_total_bytes = 1 << 20;
    limits.max_entries = 64;
    (void)tovix::updater::extract_bundle(std::string_view(reinterpret_cast<char const*>(data), size), target, limits);

    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        auto status = fs::symlink_status(entry.path());
        if (!fs::is_regular_file(status) && !fs::is_directory(status))
            std::abort();
        auto relative = entry.path().lexically_relative(target);
        if (entry.path() != target && (relative.empty() || *relative.begin() == ".."))
            std::abort();
    }
    fs::remove_all(root);
    return 0;
}
