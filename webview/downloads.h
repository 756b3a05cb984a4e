#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <webkit2/webkit2.h>

namespace tovix::webview {

// Approves a download (true) or cancels it (false). It gets the URL and the
// proposed destination, which it may change in place.
using DownloadStartedHandler = std::function<bool(std::string url, std::filesystem::path& destination)>;
// How a download ended: the URL, where the file is (none when it failed) and
// whether it succeeded.
using DownloadCompletedHandler = std::function<void(std::string const& url, std::optional<std::filesystem::path> const& path, bool success)>;

// The default started handler: every download goes where it was proposed.
bool accept_every_download(std::string url, std::filesystem::path& destination);

// Hears every download of `context`. The started handler decides where each
// goes, the completed handler hears how it ended; either may be empty (when
// both are, nothing is connected). Main thread only.
void connect_download_handlers(WebKitWebContext* context, DownloadStartedHandler started, DownloadCompletedHandler completed);

// The folder downloads go to: the user's download folder, else the current
// folder, else the empty path.
std::filesystem::path download_base_directory();

// A free path for `suggested_name` in `base`: the name without any folder
// part, and " (1)", " (2)" ... before its first "." while an entry of that
// name exists. Data URLs whose name is only their media type are called
// "Unknown", as is an empty name.
std::filesystem::path proposed_download_path(std::filesystem::path const& base, std::string_view suggested_name, std::string_view url);

}
