// Archives a member picks to restore: the bytes are written as a file on a
// memory file system and inspected as the restore offer inspects them, then
// listed as the backup folder lists them.

#include "src/backup/backup_archive.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static fs::path const folder = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path())
        / ("backup-archive-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    fs::path const file = folder / "tovix-data-2026-01-01.zip";
    if (std::FILE* out = std::fopen(file.c_str(), "wb")) {
        std::fwrite(data, 1, size, out);
        std::fclose(out);
    }
    (void)tovix::backup::inspect_backup_file(file);
    (void)tovix::backup::list_backup_dir(folder);
    fs::remove(file);
    return 0;
}
