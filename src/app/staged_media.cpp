#include "src/app/staged_media.h"

#include <ostream>
#include <system_error>

namespace tovix::app {

std::filesystem::path staged_media_dir(std::filesystem::path const& app_cache_directory)
{
    return app_cache_directory / "staged-media";
}

void clear_staged_media(Result<std::filesystem::path> const& folder, std::ostream& log)
{
    constexpr char const* prefix = "[upload] could not clear staged media: ";
    if (!folder) {
        log << prefix << folder.error().message() << '\n';
        log.flush();
        return;
    }
    // remove_all never follows symbolic links: a link is removed itself, and
    // links inside the folder are removed without touching their targets.
    std::error_code error;
    std::filesystem::remove_all(*folder, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        log << prefix << error.message() << '\n';
        log.flush();
    }
}

}
