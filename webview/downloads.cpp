/*
 * Lets a program choose where downloads go and hear how they end. The context's download-started
 * signal hooks up a new download's own signals for destination, failure and finish. The
 * destination step proposes a free path, asks the started handler, then sets the path or cancels.
 * A failure sets a flag that the finish step reads to report the outcome, which works because
 * WebKit emits "failed" before "finished".
 */
#include "webview/downloads.h"

#include "webview/owned_connection.h"
#include "webview/web_context.h"

#include <cstdio>
#include <cstdlib>
#include <glib.h>
#include <sys/stat.h>

namespace tovix::webview {

namespace {

// Shared by every download that one connection serves. The borrow flag only
// catches a handler that drives the main loop into another decision.
struct StartedCell {
    DownloadStartedHandler handler;
    bool borrowed { false };
};

// An empty completed handler is held as a null pointer, while the started cell always exists and
// may hold an empty function, so the two are tested differently.
struct DownloadHandlers {
    std::shared_ptr<StartedCell> started;
    std::shared_ptr<DownloadCompletedHandler const> completed;
};

struct FinishedData {
    // Written by failed_cb and read by finished_cb of the same download; a fresh flag per download
    // keeps one failure from marking another.
    std::shared_ptr<bool> failed;
    std::shared_ptr<DownloadCompletedHandler const> completed;
};

std::optional<std::string> download_url(WebKitDownload* download)
{
    WebKitURIRequest* request = webkit_download_get_request(download);
    char const* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri)
        return std::nullopt;
    return std::string(uri);
}

// Any entry counts as taken, a dangling link included: WebKit would write
// through the link to wherever it points.
bool entry_exists(std::filesystem::path const& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

gboolean decide_destination_cb(WebKitDownload* download, gchar const* suggested_name, gpointer data)
{
    auto url = download_url(download);
    if (!url)
        return TRUE;
    // The cast must name the very type that download_started_cb gave to connect_owned, here the
    // shared pointer and not the cell.
    auto& cell = **static_cast<std::shared_ptr<StartedCell>*>(data);
    if (cell.borrowed) {
        std::fprintf(stderr, "download started handler re-entered while it was running\n");
        std::abort();
    }
    auto candidate = proposed_download_path(download_base_directory(), suggested_name ? suggested_name : "", *url);
    cell.borrowed = true;
    bool const accepted = cell.handler(std::move(*url), candidate);
    cell.borrowed = false;
    // Cancelling makes WebKit emit "failed" and then "finished", so the completed handler hears of
    // a refusal as a failure without a path.
    if (accepted)
        webkit_download_set_destination(download, path_text(candidate).c_str());
    else
        webkit_download_cancel(download);
    // TRUE ends the emission, so a later decide-destination handler does not decide again.
    return TRUE;
}

void failed_cb(WebKitDownload*, GError*, gpointer data)
{
    **static_cast<std::shared_ptr<bool>*>(data) = true;
}

void finished_cb(WebKitDownload* download, gpointer data)
{
    auto url = download_url(download);
    if (!url)
        return;
    auto const& finished = *static_cast<FinishedData*>(data);
    std::optional<std::filesystem::path> path;
    if (!*finished.failed) {
        if (char const* destination = webkit_download_get_destination(download))
            path = std::filesystem::path(destination);
    }
    (*finished.completed)(*url, path, !*finished.failed);
}

void download_started_cb(WebKitWebContext*, WebKitDownload* download, gpointer data)
{
    auto const& handlers = *static_cast<DownloadHandlers*>(data);
    auto failed = std::make_shared<bool>(false);
    // Without a started handler this connection leaves the decision to the
    // next one, or to WebKit's default; answering it here would leave the
    // download waiting for a destination for ever.
    if (handlers.started->handler) {
        connect_owned(download, "decide-destination", G_CALLBACK(decide_destination_cb), handlers.started);
    }
    connect_owned(download, "failed", G_CALLBACK(failed_cb), failed);
    if (handlers.completed) {
        connect_owned(download, "finished", G_CALLBACK(finished_cb), FinishedData { failed, handlers.completed });
    }
}

}

bool accept_every_download(std::string, std::filesystem::path&)
{
    return true;
}

void connect_download_handlers(WebKitWebContext* context, DownloadStartedHandler started, DownloadCompletedHandler completed)
{
    if (!started && !completed)
        return;
    DownloadHandlers handlers {
        std::make_shared<StartedCell>(StartedCell { std::move(started) }),
        completed ? std::make_shared<DownloadCompletedHandler const>(std::move(completed)) : nullptr,
    };
    connect_owned(context, "download-started", G_CALLBACK(download_started_cb), std::move(handlers));
}

std::filesystem::path download_base_directory()
{
    if (char const* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
        return downloads;
    std::error_code error;
    // The error_code overload keeps a removed working directory from throwing; the empty path
    // returned then makes the proposed path relative.
    auto current = std::filesystem::current_path(error);
    return error ? std::filesystem::path {} : current;
}

std::filesystem::path proposed_download_path(std::filesystem::path const& base, std::string_view suggested_name, std::string_view url)
{
    std::string_view name = suggested_name;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    // These would name the folder itself or its parent, so they are handled like an empty name.
    if (name == "." || name == "..")
        name = {};
    std::string stem(name), extension;
    // Splitting at the first dot keeps compound endings whole: "report.tar.gz" becomes "report"
    // and ".tar.gz", and the next free name is "report (1).tar.gz".
    if (auto dot = name.find('.'); dot != std::string_view::npos) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    if (url.starts_with("data:")) {
        // In "data:text/plain,hi" the text between slash and comma is "plain", so a suggested
        // "plain,hi" becomes "Unknown". Without a slash or a comma after it the name is kept, and
        // an extension split off above stays in either case.
        auto slash = url.find('/');
        auto comma = slash == std::string_view::npos ? slash : url.find(',', slash);
        if (comma != std::string_view::npos && std::string_view(stem).starts_with(std::string(url.substr(slash + 1, comma - slash - 1)) + ","))
            stem = "Unknown";
    }
    if (name.empty())
        stem = "Unknown";
    auto candidate = base / (stem + extension);
    for (unsigned counter = 1; entry_exists(candidate); ++counter)
        candidate = base / (stem + " (" + std::to_string(counter) + ")" + extension);
    return candidate;
}

}
