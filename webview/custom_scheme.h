#pragma once

#include "webview/scheme_types.h"
#include "webview/webview_error.h"

#include <gio/gio.h>
#include <map>
#include <webkit2/webkit2.h>

namespace tovix::webview {

// How a scheme is registered with WebKit's security manager. Every custom
// scheme is secure (the page keeps its secure context); the program's own
// page scheme is also CORS-enabled so its modules and fetches load.
enum class SchemeAccess {
    Secure,
    SecureAndCorsEnabled,
};

// Copies one request header line into `headers`: names must be HTTP tokens,
// values may hold no control byte but tab; names are stored in lower case and
// a later line replaces an earlier one of the same name.
void copy_request_header(std::map<std::string, std::string>& headers, std::string_view name, std::string_view value);

bool is_http_token(std::string_view text);

// Reads a request body to the end of the stream. A read error fails the whole
// body rather than passing on a truncated one.
WebviewResult<std::vector<std::uint8_t>> read_request_body(GInputStream* stream);

// Registers `name` with WebKit: as secure (and CORS-enabled when asked) with
// the context's security manager, then with `handler` for its requests.
WebviewResult<> register_scheme_with_webkit(WebKitWebContext* context, std::string const& name, SchemeHandler handler, SchemeAccess access);

// WebKit's request callback, exposed for tests that drive it.
void handle_scheme_request(WebKitURISchemeRequest* request, SchemeHandler const& handler);

}
