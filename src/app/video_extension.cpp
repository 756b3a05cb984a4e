/*
 * Decides whether the process uses the video extension, and prepares the environment for it. The
 * resource directory leads to the extension folder; if the library there is usable, the GStreamer
 * allow-list is read, extended when needed and written back. Otherwise the environment stays
 * untouched and one log line says so.
 */
#include "src/app/video_extension.h"

#include "tovix-api/src/rest/text.h"

#include <cstdlib>
#include <glib.h>
#include <ostream>
#include <system_error>

namespace tovix::app {

std::filesystem::path extension_folder(std::filesystem::path const& resource_directory)
{
    return resource_directory / "webkit-extensions";
}

bool has_video_extension(std::filesystem::path const& folder)
{
    std::error_code error;
    auto const library = folder / "libqvmedia.so";
    if (!std::filesystem::is_regular_file(library, error))
        return false;
    auto size = std::filesystem::file_size(library, error);
    return !error && size > 0;
}

std::optional<std::string> merged_gst_protocols(std::optional<std::string_view> current)
{
    std::string_view value = current.value_or("");
    // A value that is not valid UTF-8 counts as blank, so the result is "qvmedia" alone.
    if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr))
        value = {};
    std::string_view rest = value;
    while (true) {
        auto comma = rest.find(',');
        // Without a further comma the piece is the whole remainder, so the last one is compared
        // too: "http, qvmedia" yields none, "http" yields "http,qvmedia".
        if (api::trim_unicode(rest.substr(0, comma)) == "qvmedia")
            return std::nullopt;
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    if (api::trim_unicode(value).empty())
        return std::string("qvmedia");
    return std::string(value) + ",qvmedia";
}

std::optional<std::filesystem::path> prepare_video_extension(std::filesystem::path const& resource_directory, std::ostream& log)
{
    auto folder = extension_folder(resource_directory);
    if (!has_video_extension(folder)) {
        log << "[media] no video extension in " << folder.string() << ", video is buffered\n";
        log.flush();
        return std::nullopt;
    }
    char const* current = std::getenv(s_gst_protocols_variable);
    auto merged = merged_gst_protocols(current ? std::optional<std::string_view>(current) : std::nullopt);
    if (merged)
        setenv(s_gst_protocols_variable, merged->c_str(), 1);
    return folder;
}

}
