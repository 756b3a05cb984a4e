/*
 * Carries out a page's HTTP exchanges with curl in steps linked by resource ids. The first step
 * checks the address, method and headers and stores a Request; sending uses that request up,
 * follows redirects by hand and stores the answer's bytes as a ResponseBody under a new id;
 * reading or cancelling the body releases it. Curl's callbacks gather each answer in a Transfer on
 * the sender's stack. Sending blocks its thread, so a cancel reaches it from outside through an
 * atomic flag in the shared Request.
 */
#include "plugins/http/http_plugin.h"

#include "plugins/core/args.h"
#include "config/access/http_scope.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace tovix::plugins {

namespace {

constexpr std::size_t s_max_body = 1024u << 20;

// Kept in the resource table between fetch and fetch_send. The two flags are atomic because
// another thread may cancel or send the same request while a transfer is blocking.
struct Request final : Resource {
    // The scope of the fetch that made the request: redirects are judged by it.
    access::HttpScope scope;
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;
    long max_redirections { 20 };
    // Zero leaves curl's own connect limit in place.
    long connect_timeout_ms { 0 };
    std::atomic<bool> cancelled { false };
    std::atomic<bool> sent { false };

    void abandon() override { cancelled = true; }
};

struct ResponseBody final : Resource {
    Bytes bytes;
};

// What the callbacks fill during one hop. The request is borrowed and must outlive the transfer;
// the pointer held in send sees to that.
struct Transfer {
    Request const* request;
    Bytes body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string status_text;
    bool too_large { false };
};

// Accepts a method or header name: printable ASCII without spaces or separators, and not empty.
// "X-Id" passes, while "X Id" and "X:Id" do not. The unsigned char matters, as bytes from 0x80 up
// would otherwise compare as negative numbers.
bool is_token(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](unsigned char c) {
        return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
    });
}

// A line break in a value would end the header line and begin another one, and a NUL would cut the
// text short where curl reads it as a C string. An empty value passes.
bool is_header_value(std::string_view text)
{
    return std::ranges::none_of(text, [](unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Curl takes a return value other than n as a failure and stops the transfer. The size is tested
// before the insert, so the buffer never grows past s_max_body, 1024 MiB, and the flag lets send
// tell this case from other write errors.
std::size_t write_cb(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    auto n = size * count;
    if (transfer->body.size() + n > s_max_body) {
        transfer->too_large = true;
        return 0;
    }
    transfer->body.insert(transfer->body.end(), data, data + n);
    return n;
}

// Curl hands over one header line per call, status lines included. "HTTP/1.1 404 Not Found" gives
// the status text "Not Found"; "HTTP/2 200" has no second space and gives an empty one. Lines
// without a colon, such as the blank line that ends the headers, are passed over but still
// reported as consumed, since a smaller count would abort the transfer.
std::size_t header_cb(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new response (after a 100 Continue): start its headers afresh.
        transfer->headers.clear();
        auto first = line.find(' ');
        auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        transfer->status_text = second == std::string_view::npos ? "" : std::string(line.substr(second + 1));
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        transfer->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

// Curl calls this regularly during a transfer, also while no data arrives; a nonzero answer makes
// curl_easy_perform return CURLE_ABORTED_BY_CALLBACK.
int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<Transfer*>(user)->request->cancelled.load() ? 1 : 0;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The URL as curl reads it, written out again; none when curl cannot read it.
std::optional<std::string> curl_reading(std::string const& text)
{
    CURLU* url = curl_url();
    std::optional<std::string> written;
    char* out = nullptr;
    // The NUL test comes first because c_str() would show curl only the part before it, and the
    // rest of the text would go unnoticed.
    if (text.find('\0') == std::string::npos && curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK
        && curl_url_get(url, CURLUPART_URL, &out, 0) == CURLUE_OK) {
        written = out;
        curl_free(out);
    }
    curl_url_cleanup(url);
    return written;
}

// The absolute address a Location header points to.
std::optional<std::string> resolve_location(std::string const& base, std::string const& location)
{
    CURLU* url = curl_url();
    std::optional<std::string> resolved;
    if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK
        && curl_url_set(url, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
        char* text = nullptr;
        if (curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
            resolved = text;
            curl_free(text);
        }
    }
    curl_url_cleanup(url);
    return resolved;
}

}

HttpPlugin::HttpPlugin(ResourceTable& resources, HttpLimits limits)
    : m_resources(resources)
    , m_limits(limits)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

void HttpPlugin::page_replaced(std::string_view webview_label)
{
    m_resources.close_page(webview_label);
}

CommandResult HttpPlugin::handle(Call const& call)
{
    auto const& c = call.command;
    if (c == "fetch")
        return fetch(call);
    if (c == "fetch_send")
        return send(call);
    if (c == "fetch_read_body") {
        auto rid = TRY(unsigned_arg(call.args, "rid"));
        auto body = TRY(m_resources.get<ResponseBody>(rid));
        // The entry goes, but the pointer taken above keeps the bytes alive until they are moved
        // into the answer. A second read of the same rid finds nothing.
        TRY(m_resources.close(rid));
        return Answer(std::move(body->bytes));
    }
    if (c == "fetch_cancel") {
        auto rid = TRY(unsigned_arg(call.args, "rid"));
        auto request = TRY(m_resources.get<Request>(rid));
        // This sets the flag and returns without waiting. A running transfer notices at its next
        // progress call; a request not yet sent fails at the first test in send's loop.
        request->cancelled = true;
        return Answer(Json(nullptr));
    }
    if (c == "fetch_cancel_body") {
        auto rid = TRY(unsigned_arg(call.args, "rid"));
        // Looked up as a body before closing, so a rid that fails this lookup is not released.
        TRY(m_resources.get<ResponseBody>(rid));
        TRY(m_resources.close(rid));
        return Answer(Json(nullptr));
    }
    return fail(command_not_found(c));
}

CommandResult HttpPlugin::fetch(Call const& call)
{
    auto request = std::make_shared<Request>();
    auto const url = TRY(string_arg(call.args, "url"));
    request->scope = access::HttpScope::create(call.scopes);
    // Judge what curl will fetch; the refusal names the page's text.
    auto reading = curl_reading(url);
    if (!reading || !request->scope.allows(*reading))
        return fail(scope_refusal(access::HttpScope::refusal_text(url)));
    request->url = std::move(*reading);
    request->method = TRY(optional_string_arg(call.args, "method")).value_or("GET");
    if (!is_token(request->method))
        return fail(Error::invalid_argument("invalid argument method"));

    if (auto it = call.args.find("headers"); it != call.args.end() && !it->is_null()) {
        auto add = [&](Json const& name, Json const& value) -> Result<void> {
            if (!name.is_string() || !value.is_string() || !is_token(name.get_ref<std::string const&>()) || !is_header_value(value.get_ref<std::string const&>()))
                return fail(Error::invalid_argument("invalid argument headers"));
            request->headers.emplace_back(name.get<std::string>(), value.get<std::string>());
            return {};
        };
        // Headers may come as an object or as a list of pairs; the list form can repeat a name.
        // Both go through the same checks in add.
        if (it->is_object()) {
            for (auto const& [name, value] : it->items())
                TRY(add(Json(name), value));
        } else if (it->is_array()) {
            for (auto const& pair : *it) {
                if (!pair.is_array() || pair.size() != 2)
                    return fail(Error::invalid_argument("invalid argument headers"));
                TRY(add(pair[0], pair[1]));
            }
        } else {
            return fail(Error::invalid_argument("invalid argument headers"));
        }
    }
    // A body among the arguments wins over the bytes that came with the call; null counts as
    // absent.
    if (auto it = call.args.find("body"); it != call.args.end() && !it->is_null())
        request->body = TRY(bytes_value(*it, "body"));
    else
        request->body = call.body;
    // The cap is applied while the number is still unsigned 64-bit, so a huge value becomes 50 and
    // cannot turn negative in the cast to long.
    if (call.args.contains("maxRedirections"))
        request->max_redirections = static_cast<long>(std::min<std::uint64_t>(TRY(unsigned_arg(call.args, "maxRedirections")), 50));
    if (call.args.contains("connectTimeout"))
        request->connect_timeout_ms = static_cast<long>(std::min<std::uint64_t>(TRY(unsigned_arg(call.args, "connectTimeout")), 600'000));
    // Stored under the page's label, which is what page_replaced releases by.
    return Answer(Json(m_resources.add(std::move(request), call.webview_label)));
}

CommandResult HttpPlugin::send(Call const& call)
{
    auto rid = TRY(unsigned_arg(call.args, "rid"));
    auto request = TRY(m_resources.get<Request>(rid));
    // The exchange lets one of two simultaneous sends through. The loser returns before Release
    // exists, so it does not close the rid of the transfer that is running.
    if (request->sent.exchange(true))
        return fail(Error::invalid_argument("request " + std::to_string(rid) + " was already sent"));
    // The request is used up by sending; its rid stays valid for fetch_cancel
    // until the transfer is over, and is released whatever happens.
    struct Release {
        ResourceTable& table;
        std::uint64_t rid;
        ~Release() { (void)table.close(rid); }
    } release { m_resources, rid };

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return fail(Error::failed("could not start an HTTP transfer"));

    std::string url = request->url;
    std::string method = request->method;
    bool send_body = true;
    Transfer transfer { request.get(), {}, {}, {}, false };
    long status = 0;
    // Set once outside the loop, so the hops share one time budget: with a limit of 10 minutes, a
    // first hop of 4 leaves 6 for the rest.
    auto const deadline = std::chrono::steady_clock::now() + m_limits.overall;
    for (long redirects = 0;; ++redirects) {
        if (request->cancelled)
            return fail(Error::cancelled("Request cancelled"));
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Also keeps 0 from reaching CURLOPT_TIMEOUT_MS below, where it would mean no limit at
        // all.
        if (left.count() <= 0)
            return fail(Error::timed_out("error sending request for url (" + url + "): " + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
        transfer.body.clear();
        transfer.headers.clear();
        // Clears the previous hop's options, among them the body and the pointer to a header list
        // already freed, but keeps open connections for reuse. Every option must therefore be set
        // again in each round.
        curl_easy_reset(curl.get());
        auto* h = curl.get();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
        // Curl must not follow redirects itself, or a hop would be fetched before the scope has
        // judged it.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        // Keeps curl from using signals for time-outs, which is needed when transfers run on
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress_cb);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        if (request->connect_timeout_ms > 0)
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, request->connect_timeout_ms);
        if (char const* ca_file = std::getenv("SSL_CERT_FILE"); ca_file && *ca_file)
            curl_easy_setopt(h, CURLOPT_CAINFO, ca_file);
        // HEAD needs NOBODY, since changing only the method word would leave curl waiting for a
        // body that never comes.
        if (method == "HEAD")
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        else if (method != "GET")
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (send_body && !request->body.empty()) {
            // Curl keeps this pointer without copying the bytes, so the request's body must stay
            // unchanged until the transfer ends.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request->body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request->body.size()));
        }
        std::unique_ptr<curl_slist, CurlDeleter> headers;
        for (auto const& [name, value] : request->headers) {
            auto line = name + ": " + value;
            // The append returns the head of the list, so ownership is handed over and taken back
            // for each line. The list must live until curl_easy_perform returns.
            headers.reset(curl_slist_append(headers.release(), line.c_str()));
        }
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

        auto code = curl_easy_perform(h);
        if (code == CURLE_ABORTED_BY_CALLBACK)
            return fail(Error::cancelled("Request cancelled"));
        // Tested before the general failure below, because curl reports the refused write as an
        // error code of its own.
        if (transfer.too_large)
            return fail(Error::failed("response body too large"));
        if (code != CURLE_OK)
            return fail(Error::io("error sending request for url (" + url + "): " + curl_easy_strerror(code)));
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

        bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        // At the limit the redirect answer itself goes to the page, not an error. A limit of 2
        // allows three transfers, and 0 returns the first answer whatever it is.
        if (!redirect || redirects >= request->max_redirections)
            break;
        std::string location;
        for (auto const& [name, value] : transfer.headers) {
            if (strcasecmp(name.c_str(), "location") == 0)
                location = value;
        }
        if (location.empty())
            break;
        auto next = resolve_location(url, location);
        if (!next)
            return fail(Error::io("invalid redirect location " + location));
        // Every hop is judged like the first address.
        if (auto judged = request->scope.check(*next); !judged)
            return fail(scope_refusal(std::move(judged.error())));
        // A POST answered with 302 goes on as a GET without its body; a PUT answered with 302, or
        // a POST answered with 307, is repeated with method and body unchanged.
        if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
            method = "GET";
            send_body = false;
        }
        url = *next;
    }

    // Pairs rather than an object, so repeated names such as Set-Cookie all survive in order.
    Json headers = Json::array();
    for (auto const& [name, value] : transfer.headers)
        headers.push_back(Json::array({ name, value }));
    auto body = std::make_shared<ResponseBody>();
    body->bytes = std::move(transfer.body);
    // The body gets its own rid because the request's rid is closed when this function returns.
    auto body_rid = m_resources.add(std::move(body), call.webview_label);
    return Answer(Json {
        { "status", status },
        { "statusText", transfer.status_text },
        { "url", url },
        { "headers", std::move(headers) },
        { "rid", body_rid },
    });
}

}
