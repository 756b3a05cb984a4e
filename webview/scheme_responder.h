#pragma once

#include "webview/gobject_ptr.h"
#include "webview/scheme_types.h"

#include <webkit2/webkit2.h>

namespace tovix::webview {

// One-shot answer to a custom-scheme request. Movable to and callable from
// any thread: the WebKit request is finished on the main thread, at once
// when called there, else queued onto the main context. A responder dropped
// without an answer only releases its reference (on the main thread): the
// request stays unfinished, so every handler must answer each request.
class SchemeResponder {
public:
    explicit SchemeResponder(WebKitURISchemeRequest* request);
    SchemeResponder(SchemeResponder&&) noexcept;
    SchemeResponder& operator=(SchemeResponder&&) noexcept;
    SchemeResponder(SchemeResponder const&) = delete;
    SchemeResponder& operator=(SchemeResponder const&) = delete;
    ~SchemeResponder();

    void respond(SchemeResponse response) &&;

private:
    WebKitURISchemeRequest* m_request { nullptr };
};

// Writes the response into WebKit's request; main thread only.
void finish_scheme_response(WebKitURISchemeRequest* request, SchemeResponse response);

// Whether every byte is visible ASCII or a tab: the values sent as they are.
bool is_plain_header_value(std::string_view value);

}
