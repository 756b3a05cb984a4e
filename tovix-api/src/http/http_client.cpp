/*
 * Runs HTTP transfers on one thread per client, which drives the libcurl multi handle. send() and
 * cancel() just queue work under the mutex and wake that thread; run() starts the transfers, reads
 * their results and calls the completions. An accepted redirect goes back into the queue under the
 * same id instead of completing. exchange() turns the callback into an awaitable answer and
 * measures the time limit itself with the given clock.
 */
#include "tovix-api/src/http/http_client.h"

#include "tovix-api/src/http/connection_cache.h"

#include "runtime/oneshot.h"

#include <curl/curl.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace tovix::api {

namespace {

bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool has_header(HeaderList const& list, std::string_view name)
{
    for (auto const& pair : list)
        if (same_name(pair.name, name))
            return true;
    return false;
}

std::string env_or_empty(char const* name)
{
    char const* value = std::getenv(name);
    return value ? value : "";
}

struct Origin {
    std::string scheme, host, port;
    bool operator==(Origin const&) const = default;
};

std::optional<Origin> origin_of(std::string const& url)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    Origin origin;
    for (auto [part, target] : { std::pair { CURLUPART_SCHEME, &origin.scheme }, std::pair { CURLUPART_HOST, &origin.host } }) {
        char* text = nullptr;
        if (curl_url_get(handle.get(), part, &text, 0) != CURLUE_OK)
            return std::nullopt;
        *target = text;
        curl_free(text);
    }
    char* port = nullptr;
    // A port left out is filled in from the scheme, so under https a host without a port and the
    // same host with ":443" count as one origin.
    if (curl_url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        origin.port = port;
        curl_free(port);
    }
    for (auto& c : origin.host)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return origin;
}

std::optional<std::string> resolve(std::string const& base, std::string const& location)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    // Setting a URL on a handle that already holds one resolves a relative location against it:
    // "c" on the base path "/a/b" gives "/a/c", while an absolute location replaces the base.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK
        || curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
        return std::nullopt;
    std::string resolved = text;
    curl_free(text);
    return resolved;
}

}

std::optional<std::string> HttpResponse::header(std::string_view name) const
{
    for (auto const& pair : headers)
        if (same_name(pair.name, name))
            return pair.value;
    return std::nullopt;
}

// One request on its way to its completion. libcurl keeps raw pointers to this object, its error
// buffer, its header list and its body, so it stays behind a unique_ptr at a fixed address and
// must leave the multi handle before it is destroyed.
struct Transfer {
    HttpClient::TransferId id { 0 };
    HttpRequest request;
    HttpClient::Completion done;
    HttpResponse response;
    CURL* easy { nullptr };
    curl_slist* header_list { nullptr };
    bool head_done { false };
    bool too_large { false };
    int redirects { 0 };
    size_t max_body { 0 };
    char error[CURL_ERROR_SIZE] {};

    ~Transfer()
    {
        curl_slist_free_all(header_list);
        if (easy)
            curl_easy_cleanup(easy);
    }
};

// State shared between the callers and the transport thread. `mutex` covers incoming, cancelled,
// next_id and stopping; once the thread runs, `active` and cache_size belong to it and are used
// without the lock.
struct HttpClient::Impl {
    explicit Impl(HttpClient::Settings given)
        : settings(given)
        , cache_size(given.max_idle_connections, given.idle_timeout)
    {
    }

    HttpClient::Settings settings;
    ConnectionCacheSize cache_size;
    std::string ca_file { env_or_empty("SSL_CERT_FILE") };
    std::string ca_dir { env_or_empty("SSL_CERT_DIR") };
    CURLM* multi { nullptr };
    std::mutex mutex;
    std::deque<std::unique_ptr<Transfer>> incoming;
    std::vector<HttpClient::TransferId> cancelled;
    HttpClient::TransferId next_id { 1 };
    bool stopping { false };
    std::map<CURL*, std::unique_ptr<Transfer>> active;
    std::thread thread;

    static size_t header_cb(char* data, size_t size, size_t count, void* user)
    {
        auto* transfer = static_cast<Transfer*>(user);
        std::string_view line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        // A status line opens a new head, for instance after an interim 100 answer, and what the
        // former head brought is dropped.
        if (line.starts_with("HTTP/")) {
            transfer->response.headers.clear();
        } else if (line.empty()) {
            // The empty line ends a head. A status below 200 is interim and must not mark the head
            // as done, or a later time-out would be reported as one in the body.
            long status = 0;
            curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 200) {
                transfer->head_done = true;
                transfer->response.status = static_cast<uint16_t>(status);
            }
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            transfer->response.headers.push_back({ std::string(line.substr(0, colon)), std::string(value) });
        }
        return size * count;
    }

    static size_t write_cb(char* data, size_t size, size_t count, void* user)
    {
        auto* transfer = static_cast<Transfer*>(user);
        size_t bytes = size * count;
        // The limit counts decoded bytes, since libcurl unpacks gzip before this call, and a body
        // of exactly max_body bytes still passes. Returning fewer bytes than were given makes
        // libcurl end the transfer with a write error; too_large lets outcome() tell the real
        // cause.
        if (transfer->response.body.size() + bytes > transfer->max_body) {
            transfer->too_large = true;
            return 0;
        }
        transfer->response.body.append(data, bytes);
        return bytes;
    }

    bool start(Transfer& transfer)
    {
        transfer.easy = curl_easy_init();
        if (!transfer.easy)
            return false;
        auto const& request = transfer.request;
        CURL* easy = transfer.easy;
        transfer.max_body = settings.max_body_bytes;
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, settings.http1_only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_timeout.count()));
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 0L);
        if (request.timeout.count() > 0)
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
        if (request.read_timeout.count() > 0) {
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
            // A transfer slower than one byte per second for this long is ended. libcurl counts
            // whole seconds: 2500 ms becomes 2, and 400 ms is raised to 1 because 0 would switch
            // the check off.
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(request.read_timeout.count() / 1000)));
        }
        if (!ca_file.empty())
            curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
        if (!ca_dir.empty())
            curl_easy_setopt(easy, CURLOPT_CAPATH, ca_dir.c_str());
        // Decode gzip answers; the request's own accept-encoding header is the one sent.
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");

        // Naming the method alone would leave libcurl waiting for the body that a HEAD answer may
        // announce but does not send.
        if (request.method == "HEAD")
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        else
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.body) {
            // The size is given explicitly, so the body may hold zero bytes. libcurl does not copy
            // the data; the request keeps it alive until the transfer ends.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
        }

        for (auto const& pair : request.headers) {
            // libcurl takes "name:" as an order to leave the header out; "name;" is its way to
            // send one with an empty value.
            std::string line = pair.value.empty() ? pair.name + ";" : pair.name + ": " + pair.value;
            transfer.header_list = curl_slist_append(transfer.header_list, line.c_str());
        }
        // Lines with nothing after the colon keep curl's defaults off the wire.
        if (!has_header(request.headers, "accept"))
            transfer.header_list = curl_slist_append(transfer.header_list, "Accept:");
        if (!has_header(request.headers, "accept-encoding"))
            transfer.header_list = curl_slist_append(transfer.header_list, "Accept-Encoding:");
        if (request.body && !has_header(request.headers, "content-type"))
            transfer.header_list = curl_slist_append(transfer.header_list, "Content-Type:");
        // Without this line libcurl could send "Expect: 100-continue" and hold the body back while
        // it waits for an answer.
        transfer.header_list = curl_slist_append(transfer.header_list, "Expect:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.header_list);

        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header_cb);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_cb);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        note_host_used(request.url);
        return curl_multi_add_handle(multi, easy) == CURLM_OK;
    }

    // Called when a transfer starts and again when it ends, so a host's idle time runs from the
    // end of its last transfer. With 5 idle connections per host, a second host in use raises the
    // cache limit from 5 to 10.
    void note_host_used(std::string const& url)
    {
        if (auto size = cache_size.used(url, std::chrono::steady_clock::now()))
            curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, *size);
    }

    HttpResult outcome(Transfer& transfer, CURLcode code)
    {
        if (code == CURLE_OK)
            return std::move(transfer.response);
        std::string text = transfer.error[0] ? transfer.error : curl_easy_strerror(code);
        if (transfer.too_large)
            return std::unexpected(TransportFailure { TransportFailure::Class::Other, "response body too large" });
        switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return std::unexpected(TransportFailure { TransportFailure::Class::Connect, text });
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0;
            // Stays 0 until the connection is ready for the request, TLS handshake included, which
            // tells a connect time-out from a slow answer.
            curl_easy_getinfo(transfer.easy, CURLINFO_PRETRANSFER_TIME_T, &connected);
            if (connected == 0)
                return std::unexpected(TransportFailure { TransportFailure::Class::Connect, text });
            return std::unexpected(TransportFailure {
                transfer.head_done ? TransportFailure::Class::TimeoutInBody : TransportFailure::Class::TimeoutBeforeHead, text });
        }
        default:
            return std::unexpected(TransportFailure { TransportFailure::Class::Other, text });
        }
    }

    // A same-origin https redirect is sent again; any other answer completes.
    std::unique_ptr<Transfer> follow_up(Transfer& transfer)
    {
        // A null result means that the answer in hand is the final one, so a refused redirect
        // reaches the caller with its 3xx status. With max_redirects at 3, the fourth redirect in
        // a row is handed out that way.
        auto status = transfer.response.status;
        if (!(status == 301 || status == 302 || status == 303 || status == 307 || status == 308) || transfer.redirects >= settings.max_redirects)
            return nullptr;
        auto location = transfer.response.header("location");
        if (!location)
            return nullptr;
        auto target = resolve(transfer.request.url, *location);
        if (!target)
            return nullptr;
        auto from = origin_of(transfer.request.url);
        auto to = origin_of(*target);
        if (!from || !to || !(*from == *to) || to->scheme != "https")
            return nullptr;
        auto next = std::make_unique<Transfer>();
        next->id = transfer.id;
        // From here on `transfer` is hollow, as its request and completion move to `next`; each
        // refusal therefore has to come before this point.
        next->request = std::move(transfer.request);
        next->request.url = *target;
        next->done = std::move(transfer.done);
        next->redirects = transfer.redirects + 1;
        // 303 turns the request into a GET, and so do 301 and 302 for a POST. The body then goes
        // together with the headers that describe it, whereas 307 and 308 repeat method and body
        // unchanged.
        bool to_get = status == 303 || ((status == 301 || status == 302) && next->request.method == "POST");
        if (to_get) {
            next->request.method = "GET";
            next->request.body.reset();
            std::erase_if(next->request.headers, [](HeaderPair const& pair) {
                return same_name(pair.name, "content-type") || same_name(pair.name, "content-length");
            });
        }
        return next;
    }

    // Runs on the transport thread, or on the caller's thread when send() finds the client
    // stopping. On the transport thread a completion that blocks holds up the other transfers of
    // this client.
    static void complete(HttpClient::Completion& done, HttpResult result)
    {
        try {
            done(std::move(result));
        } catch (...) {
            // A completion must not take the transport thread down.
        }
    }

    // A cancelled transfer ends as a time-out of the phase it was in.
    void stop_transfer(HttpClient::TransferId id)
    {
        // The map is keyed by easy handle, hence the search by id. An id that is not found, such
        // as that of a transfer already answered, is ignored.
        for (auto it = active.begin(); it != active.end(); ++it) {
            if (it->second->id != id)
                continue;
            curl_multi_remove_handle(multi, it->first);
            auto transfer = std::move(it->second);
            active.erase(it);
            auto klass = transfer->head_done ? TransportFailure::Class::TimeoutInBody : TransportFailure::Class::TimeoutBeforeHead;
            complete(transfer->done, std::unexpected(TransportFailure { klass, "operation timed out" }));
            return;
        }
    }

    void run()
    {
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> fresh;
            std::vector<HttpClient::TransferId> stops;
            {
                std::lock_guard lock(mutex);
                if (stopping)
                    break;
                fresh.swap(incoming);
                stops.swap(cancelled);
            }
            for (auto& transfer : fresh) {
                if (!start(*transfer)) {
                    complete(transfer->done, std::unexpected(TransportFailure { TransportFailure::Class::Other, "could not start the request" }));
                    continue;
                }
                CURL* easy = transfer->easy;
                active.emplace(easy, std::move(transfer));
            }
            // Stops come after starts: a request cancelled right after send() may arrive in the
            // same round and must be in `active` to be found. The same holds for a queued
            // redirect, which keeps its id.
            for (auto id : stops)
                stop_transfer(id);
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                // Both values are copied first because the message does not outlive
                // curl_multi_remove_handle().
                CURL* easy = message->easy_handle;
                CURLcode code = message->data.result;
                curl_multi_remove_handle(multi, easy);
                auto node = active.extract(easy);
                auto& transfer = *node.mapped();
                // Must precede follow_up(), which moves the request and its URL away.
                note_host_used(transfer.request.url);
                if (code == CURLE_OK) {
                    if (auto next = follow_up(transfer)) {
                        std::lock_guard lock(mutex);
                        incoming.push_back(std::move(next));
                        continue;
                    }
                }
                auto result = outcome(transfer, code);
                complete(transfer.done, std::move(result));
            }
            bool more;
            {
                std::lock_guard lock(mutex);
                // A redirect queued in this round did not wake the multi handle, so polling now
                // could delay it by up to a second.
                more = !incoming.empty() || !cancelled.empty() || stopping;
            }
            if (!more)
                curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        for (auto& [easy, transfer] : active) {
            curl_multi_remove_handle(multi, easy);
            complete(transfer->done, std::unexpected(TransportFailure { TransportFailure::Class::Other, "the HTTP client was shut down" }));
        }
        active.clear();
        // Needs no lock: send() queues nothing once it sees `stopping`, and redirects are queued
        // by this same thread.
        for (auto& transfer : incoming)
            complete(transfer->done, std::unexpected(TransportFailure { TransportFailure::Class::Other, "the HTTP client was shut down" }));
        incoming.clear();
    }
};

HttpClient::HttpClient(Settings settings)
    : m_settings(settings)
    , m_impl(std::make_unique<Impl>(settings))
{
}

Result<std::unique_ptr<HttpClient>> HttpClient::create(Settings settings)
{
    static std::once_flag once;
    static CURLcode global = CURLE_OK;
    // libcurl's global set-up runs once per process and its result is kept, so after a failure
    // later calls of create() fail too.
    std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global != CURLE_OK)
        return fail(Error::failed(std::string("curl_global_init failed: ") + curl_easy_strerror(global)));
    std::unique_ptr<HttpClient> client(new HttpClient(settings));
    client->m_impl->multi = curl_multi_init();
    if (!client->m_impl->multi)
        return fail(Error::failed("curl_multi_init failed"));
    curl_multi_setopt(client->m_impl->multi, CURLMOPT_MAXCONNECTS, client->m_impl->cache_size.size());
    client->m_impl->thread = std::thread([impl = client->m_impl.get()] { impl->run(); });
    return client;
}

// The flag is set before the wake-up, so the woken thread finds it. The multi handle is freed
// after the join because run() uses it to its end. This must not run inside a completion on the
// transport thread, which cannot join itself.
HttpClient::~HttpClient()
{
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
    }
    curl_multi_wakeup(m_impl->multi);
    m_impl->thread.join();
    curl_multi_cleanup(m_impl->multi);
}

HttpClient::TransferId HttpClient::send(HttpRequest request, Completion done)
{
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->done = std::move(done);
    bool stopping;
    TransferId id = 0;
    {
        std::lock_guard lock(m_impl->mutex);
        stopping = m_impl->stopping;
        id = m_impl->next_id++;
        transfer->id = id;
        if (!stopping)
            m_impl->incoming.push_back(std::move(transfer));
    }
    // `transfer` was moved into the queue unless the client is stopping, so it may be touched in
    // this branch alone. The completion then runs before send() returns.
    if (stopping) {
        Impl::complete(transfer->done, std::unexpected(TransportFailure { TransportFailure::Class::Other, "the HTTP client was shut down" }));
        return id;
    }
    curl_multi_wakeup(m_impl->multi);
    return id;
}

// Returns at once; the completion still comes from the transport thread, with a time-out or with
// the real answer if that was ready first.
void HttpClient::cancel(TransferId id)
{
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->cancelled.push_back(id);
    }
    curl_multi_wakeup(m_impl->multi);
}

namespace {

// Abandons the transfer when the awaiting task unwinds before its answer.
struct AbandonOnUnwind {
    HttpClient& client;
    HttpClient::TransferId id;
    bool answered { false };
    ~AbandonOnUnwind()
    {
        if (!answered)
            client.cancel(id);
    }
};

}

Task<HttpResult> HttpClient::exchange(HttpRequest request, Clock& clock)
{
    auto limit = request.timeout;
    // libcurl gets no overall time limit of its own; the deadline below follows `clock` and spans
    // all redirects, because they share one completion.
    request.timeout = std::chrono::milliseconds(0);
    auto [sender, answer] = make_oneshot<HttpResult>();
    auto reply = std::make_shared<OneshotSender<HttpResult>>(std::move(sender));
    std::optional<Deadline> deadline;
    if (limit.count() > 0)
        deadline = Deadline::after(clock, limit);
    AbandonOnUnwind guard { *this, send(std::move(request), [reply](HttpResult result) { (void)reply->send(std::move(result)); }) };
    auto received = co_await answer.recv(deadline);
    if (!received && received.error().code() == Error::Code::TimedOut) {
        // The transport answers with the phase the transfer had reached.
        cancel(guard.id);
        // Waits without a deadline, since the transport answers a cancelled transfer as well. If
        // the real answer came in just before the cancellation, it is returned instead of the
        // time-out.
        received = co_await answer.recv();
    }
    // Any other end of the wait (the task aborted) abandons the transfer.
    guard.answered = received.has_value();
    if (!received)
        co_return std::unexpected(TransportFailure { TransportFailure::Class::Other, received.error().message() });
    co_return std::move(*received);
}

}
