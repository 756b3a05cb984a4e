/*
 * Lets a custom-scheme request be answered from any thread while the answer itself is given on the
 * main one. SchemeResponder owns one reference to the request and gives it up through
 * on_main_thread, which runs the work or queues it. With an answer, finish_scheme_response builds
 * the WebKit response; without one, the reference is just released. record_main_thread must have
 * run first, or an answer is queued and then stops the program.
 */
#include "webview/scheme_responder.h"

#include "webview/main_thread.h"

#include <cstdio>
#include <cstdlib>

#include <gtk/gtk.h>
#include <optional>
#include <strings.h>

namespace tovix::webview {

namespace {

// A request reference and, when the responder was called, its answer.
struct FinishRecord {
    WebKitURISchemeRequest* request;
    std::optional<SchemeResponse> response;
};

gboolean finish_on_main_cb(gpointer data)
{
    auto* record = static_cast<FinishRecord*>(data);
    if (record->response)
        finish_scheme_response(record->request, std::move(*std::exchange(record->response, std::nullopt)));
    return G_SOURCE_REMOVE;
}

void release_record_cb(gpointer data)
{
    auto* record = static_cast<FinishRecord*>(data);
    g_object_unref(record->request);
    delete record;
}

// Finishes (with an answer) or only releases the request on the main thread:
// at once there, else queued onto the default main context, which the main
// thread runs. Never g_main_context_invoke: it runs the work on the calling
// thread whenever the main thread does not hold the context at that moment.
void on_main_thread(WebKitURISchemeRequest* request, std::optional<SchemeResponse> response)
{
    auto* record = new FinishRecord { request, std::move(response) };
    // The same two steps GLib takes for the idle source below: run the callback, then release its
    // data.
    if (is_main_thread()) {
        finish_on_main_cb(record);
        release_record_cb(record);
        return;
    }
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT_IDLE);
    g_source_set_callback(source, finish_on_main_cb, record, release_record_cb);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}

void ResponseHeaders::add(std::string_view name, std::string_view value)
{
    for (auto& [existing, values] : m_entries) {
        // Lengths are compared first because a string_view has no terminator and strncasecmp alone
        // would accept a prefix. Adding "Set-Cookie" and then "set-cookie" leaves one entry,
        // spelled the first way, with two values in order.
        if (existing.size() == name.size() && strncasecmp(existing.data(), name.data(), name.size()) == 0) {
            values.emplace_back(value);
            return;
        }
    }
    m_entries.push_back({ std::string(name), { std::string(value) } });
}

// The pointer leads into the stored entries, so a later add may invalidate it.
std::string const* ResponseHeaders::first(std::string_view name) const
{
    for (auto const& [existing, values] : m_entries) {
        if (existing.size() == name.size() && strncasecmp(existing.data(), name.data(), name.size()) == 0)
            return values.empty() ? nullptr : &values.front();
    }
    return nullptr;
}

bool is_plain_header_value(std::string_view value)
{
    for (unsigned char c : value) {
        // CR and LF fail, so a value cannot begin a header line of its own; 0x7f and the bytes of
        // non-ASCII text fail too. An empty value passes.
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return false;
    }
    return true;
}

SchemeResponder::SchemeResponder(WebKitURISchemeRequest* request)
    : m_request(static_cast<WebKitURISchemeRequest*>(g_object_ref(request)))
{
}

SchemeResponder::SchemeResponder(SchemeResponder&& other) noexcept
    : m_request(std::exchange(other.m_request, nullptr))
{
}

SchemeResponder& SchemeResponder::operator=(SchemeResponder&& other) noexcept
{
    if (this != &other) {
        if (m_request)
            on_main_thread(m_request, std::nullopt);
        m_request = std::exchange(other.m_request, nullptr);
    }
    return *this;
}

SchemeResponder::~SchemeResponder()
{
    if (m_request)
        on_main_thread(std::exchange(m_request, nullptr), std::nullopt);
}

void SchemeResponder::respond(SchemeResponse response) &&
{
    // Clearing the member makes a second call do nothing and leaves the destructor nothing to
    // release.
    if (auto* request = std::exchange(m_request, nullptr))
        on_main_thread(request, std::move(response));
}

void finish_scheme_response(WebKitURISchemeRequest* request, SchemeResponse response)
{
    if (!is_main_thread()) {
        std::fputs("GTK may only be used from the main thread.\n", stderr);
        std::abort();
    }

    // The body moves into the GBytes without a copy; a static body is wrapped.
    GBytes* bytes;
    if (!response.owned_body.empty()) {
        // The vector stays on the heap until the last GBytes reference goes, so its data remains
        // valid while the stream is read after this function returns.
        auto* owned = new std::vector<std::uint8_t>(std::move(response.owned_body));
        bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
            [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, owned);
    } else {
        // These bytes are not copied and must outlive the stream. With both bodies empty the
        // length is 0.
        bytes = g_bytes_new_static(response.static_body.data(), response.static_body.size());
    }
    gsize const length = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);

    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    webkit_uri_scheme_response_set_status(answer, response.status, nullptr);
    if (auto const* type = response.headers.first("content-type"); type && is_plain_header_value(*type))
        webkit_uri_scheme_response_set_content_type(answer, type->c_str());

    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto const& [name, values] : response.headers) {
        // A value that is not plain keeps its header name but is sent empty.
        for (auto const& value : values)
            soup_message_headers_append(headers, name.c_str(), is_plain_header_value(value) ? value.c_str() : "");
    }
    // Takes ownership of `headers`, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
}

}
