/*
 * Serves a custom URI scheme in WebKit. Registration marks the scheme secure, then gives WebKit a
 * heap-allocated handler that lives as long as the registration. For a request, the URI, headers,
 * method and body are gathered into one SchemeRequest, which goes to the handler with the view's
 * id and a SchemeResponder for the answer. A request that cannot be turned into a SchemeRequest is
 * finished with an error and does not reach the handler.
 */
#include "webview/custom_scheme.h"

#include "webview/scheme_responder.h"

#include <algorithm>
#include <memory>

namespace tovix::webview {

namespace {

bool is_token_char(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return true;
    // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61), while '@'
    // (0x40) becomes 0x60 and stays outside the range.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
        return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool is_request_header_value(std::string_view value)
{
    // Taking the byte as unsigned lets values from 0x80 up pass; as negative signed chars they
    // would count as control bytes.
    return std::none_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

struct HeaderCopy {
    std::map<std::string, std::string>* headers;
};

void copy_header_cb(char const* name, char const* value, gpointer data)
{
    // A null name becomes the empty string, which is no token, so that line is skipped.
    copy_request_header(*static_cast<HeaderCopy*>(data)->headers, name ? name : "", value ? value : "");
}

void finish_with_error(WebKitURISchemeRequest* request, GQuark domain, char const* message)
{
    GError* error = g_error_new_literal(domain, 0, message);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void scheme_request_cb(WebKitURISchemeRequest* request, gpointer data)
{
    handle_scheme_request(request, *static_cast<SchemeHandler*>(data));
}

void release_handler_cb(gpointer data)
{
    delete static_cast<SchemeHandler*>(data);
}

}

bool is_http_token(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return is_token_char(c); });
}

void copy_request_header(std::map<std::string, std::string>& headers, std::string_view name, std::string_view value)
{
    if (!is_http_token(name) || !is_request_header_value(value))
        return;
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
    headers.insert_or_assign(std::move(lower), std::string(value));
}

// The buffer grows by one step before a read and is cut back to what arrived, so short reads leave
// no gap. A 2500-byte body may come as 1024, 1024 and 452 bytes, and a further read returning 0
// ends the loop.
WebviewResult<std::vector<std::uint8_t>> read_request_body(GInputStream* stream)
{
    constexpr gsize step = 1024;
    std::vector<std::uint8_t> body;
    while (true) {
        std::size_t const used = body.size();
        body.resize(used + step);
        GError* error = nullptr;
        gssize const got = g_input_stream_read(stream, body.data() + used, step, nullptr, &error);
        if (got < 0)
            return fail(WebviewError::from_glib(error));
        body.resize(used + static_cast<std::size_t>(got));
        if (got == 0)
            return body;
    }
}

void handle_scheme_request(WebKitURISchemeRequest* request, SchemeHandler const& handler)
{
    char const* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri) {
        finish_with_error(request, G_FILE_ERROR, "Could not get uri.");
        return;
    }

    SchemeRequest model;
    model.uri = uri;
    bool failed = false;
    if (GUri* parsed = g_uri_parse(uri, static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE), nullptr)) {
        auto text = [](char const* part) { return std::string(part ? part : ""); };
        model.scheme = text(g_uri_get_scheme(parsed));
        model.authority = text(g_uri_get_host(parsed));
        if (g_uri_get_port(parsed) > 0)
            model.authority += ":" + std::to_string(g_uri_get_port(parsed));
        model.path = text(g_uri_get_path(parsed));
        model.query = text(g_uri_get_query(parsed));
        g_uri_unref(parsed);
    } else {
        failed = true;
    }

    if (!failed) {
        if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
            HeaderCopy copy { &model.headers };
            soup_message_headers_foreach(headers, copy_header_cb, &copy);
        }
    }
    if (char const* method = webkit_uri_scheme_request_get_http_method(request)) {
        model.method = method;
        if (!is_http_token(model.method))
            failed = true;
    }

    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
        auto read = read_request_body(body);
        g_object_unref(body);
        if (!read) {
            finish_with_error(request, G_IO_ERROR, "Could not read the request body.");
            return;
        }
        model.body = std::move(*read);
    }

    // A bad URI or method is answered here, after the body was read, so a read error is the one
    // reported when both occur.
    if (failed) {
        finish_with_error(request, G_URI_ERROR, "Internal server error: could not create request.");
        return;
    }

    // The id stays empty when the request has no view or the view carries no "webview_id" data.
    std::string view_id;
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
        if (auto const* id = static_cast<char const*>(g_object_get_data(G_OBJECT(view), "webview_id")))
            view_id = id;
    }
    handler(view_id, std::move(model), SchemeResponder(request));
}

WebviewResult<> register_scheme_with_webkit(WebKitWebContext* context, std::string const& name, SchemeHandler handler, SchemeAccess access)
{
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Checked before anything is registered, so this failure leaves the context as it was.
    if (!security)
        return fail(WebviewError::missing_manager());
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    if (access == SchemeAccess::SecureAndCorsEnabled)
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    // WebKit holds the handler from here and calls release_handler_cb when it drops the
    // registration; deleting it elsewhere would leave scheme_request_cb with a dangling pointer.
    webkit_web_context_register_uri_scheme(context, name.c_str(), scheme_request_cb,
        new SchemeHandler(std::move(handler)), release_handler_cb);
    return {};
}

}
