#pragma once

// The video element's road: the web-process media source sends
// "qvmedia-open" with a URI, an offset and one end of a socket pair; the
// program answers on that socket with a 16-byte header (status, total; u64,
// native order) and, for 200 and 206, the bytes from the offset, then closes
// it. End of file is the only end marker.
//
// The message handler runs on the main thread and only parses and spawns;
// the answer is resolved on the runtime and written from the blocking pool.

#include "src/media_proxy/media_context.h"
#include "src/media_proxy/media_uri.h"
#include "src/media_proxy/range_answers.h"

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovix::media {

struct ElementOpen {
    std::string uri;
    uint64_t offset { 0 };
    int socket { -1 };
    // Whether the main window showed the program's own page when it asked;
    // only that page may stream.
    bool own_page { true };
};

// Nothing for a malformed message or one whose first descriptor is not a
// socket; every descriptor the answer does not hold is closed.
std::optional<ElementOpen> parse_media_open_message(WebKitUserMessage*);

// What an element's URI names: a stored file, remote media, or nothing.
using ElementTarget = std::variant<std::monostate, LocalMediaTarget, RemoteMediaTarget>;
ElementTarget element_target(std::string_view uri);

// Blocking: writes the answer for `response` and closes the socket (and the
// stream the response names).
void write_media_element_reply(Response const&, uint64_t offset, int socket);

Task<void> serve_media_element(MediaContext, ElementOpen);

// Whether the main window shows the program's own page; main thread.
using OwnPageCheck = std::function<bool()>;
// True while `view` shows a page of `origin` ("tovix://localhost"); false
// once the view is gone.
OwnPageCheck main_view_shows(WebKitWebView* view, std::string origin);

// The "user-message-received" handler on the shared web context: once, before
// the main loop first runs.
void connect_media_user_messages(WebKitWebContext*, MediaContext, OwnPageCheck);

// The handler itself (for tests that hand it real messages).
gboolean on_media_user_message(WebKitWebContext*, WebKitUserMessage*, gpointer element_road);
struct ElementRoad {
    MediaContext context;
    OwnPageCheck own_page;
};

}
