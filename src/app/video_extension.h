#pragma once

// The web-process extension that plays qvmedia: URIs, and the GStreamer
// allow-list that lets WebKit's media pipeline open them.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::app {

inline constexpr char const* s_gst_protocols_variable = "WEBKIT_GST_ALLOWED_URI_PROTOCOLS";

// The folder "webkit-extensions" of the resource directory.
std::filesystem::path extension_folder(std::filesystem::path const& resource_directory);

// True when the folder holds "libqvmedia.so" as a non-empty file (links
// followed).
bool has_video_extension(std::filesystem::path const& folder);

// The allow-list with "qvmedia" in it; none when `current` already names it
// (pieces are compared trimmed and exactly). An unset or blank value becomes
// "qvmedia"; any other gets ",qvmedia" appended to it unchanged.
std::optional<std::string> merged_gst_protocols(std::optional<std::string_view> current);

// Decides once, at the very start of the process, whether videos stream
// through the extension: brings the allow-list up to date (before any
// thread exists, since setenv is not thread-safe) or writes the line that
// says videos are buffered. Returns the folder to give the web views.
std::optional<std::filesystem::path> prepare_video_extension(std::filesystem::path const& resource_directory, std::ostream& log);

}
