/*
 * Runs HTTP transfers on one background thread that drives a curl multi handle, while callers on
 * other threads read each answer as a stream. StreamingHttp::start posts a Transfer as a command;
 * the thread hands it to curl, whose callbacks push the head and then the body pieces into a
 * bounded channel that StreamingExchange reads, and an End event closes the sequence. Upload and
 * download each pause when they can't move and go on after a Resume command. Dropping the exchange
 * posts a Cancel. A reader takes the head once, then asks for chunks until the end.
 */
#include "tovix-api/src/stream/streaming_http.h"

#include "tovix-api/src/http/connection_cache.h"

#include "runtime/channel.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <variant>

namespace tovix::api {

namespace {

// Compares ASCII letters without case and leaves other bytes as they are, whatever the locale. The
// size check comes first so that one index is valid in both strings.
bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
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
    // An unset variable gives a null pointer, which std::string can't be built from. Unset and
    // empty therefore look the same to the callers.
    return value ? value : "";
}

// Answer pieces queued between the transport thread and the reader; beyond
// this many the transfer pauses until the reader catches up.
constexpr size_t queued_pieces = 16;

// The kind says which field counts: Head fills `head`, Data fills `data`, and End fills `failure`,
// which stays empty when the transfer succeeded.
struct ExchangeEvent {
    enum class Kind : uint8_t { Head, Data, End };
    Kind kind { Kind::End };
    StreamingHead head;
    std::string data;
    std::optional<TransportFailure> failure;
};

}

std::optional<std::string> StreamingHead::header(std::string_view name) const
{
    // When a header is repeated, the first one received wins.
    for (auto const& pair : headers)
        if (same_name(pair.name, name))
            return pair.value;
    return std::nullopt;
}

namespace detail {

// Shared by the exchange and its Transfer. The transport thread uses only the pause fields;
// `finished` and `failure` are set on the reader's side, from the events it takes out.
struct ExchangeState {
    uint64_t id { 0 };
    // Keeps the transport alive while an exchange exists, even after the client is dropped. It
    // also forms a cycle (Impl, active Transfer, state, Impl), which the exchange's destructor
    // breaks by moving this pointer out.
    std::shared_ptr<StreamingHttp::Impl> owner;
    std::optional<ChannelReceiver<ExchangeEvent>> events;
    // The answer side is paused because the reader fell behind; guarded
    // together with the queue's fill so a resume is never missed.
    std::mutex pause_mutex;
    bool receive_paused { false };
    bool finished { false };
    std::optional<TransportFailure> failure;
};

}

// Everything curl needs for one request. The callbacks and curl's private pointer hold its
// address, so it stays in one heap allocation while its unique_ptr moves from the command queue
// into `active`.
struct Transfer {
    uint64_t id { 0 };
    StreamingHttp::Impl* impl { nullptr };
    std::shared_ptr<detail::ExchangeState> state;
    std::optional<ChannelSender<ExchangeEvent>> events;
    StreamingRequest request;
    CURL* easy { nullptr };
    CURLU* url { nullptr };
    curl_slist* header_list { nullptr };
    std::string host;
    StreamingHead head;
    bool head_sent { false };
    StreamChunk current;
    size_t offset { 0 };
    // curl writes here for as long as the easy handle is in use. It starts zeroed, so outcome()
    // can tell from the first byte whether curl left a message.
    char error[CURL_ERROR_SIZE] {};

    ~Transfer()
    {
        // The body goes first: its waker refers to the transport.
        request.upload.reset();
        curl_slist_free_all(header_list);
        if (easy)
            curl_easy_cleanup(easy);
        if (url)
            curl_url_cleanup(url);
    }
};

// `mutex` guards `commands` and `stopping` only. Once the thread runs, `active`, `cache_size` and
// the curl handles belong to it alone; other threads reach it through post(), which uses
// curl_multi_wakeup because that call is allowed from any thread.
struct StreamingHttp::Impl {
    struct Resume {
        uint64_t id;
    };
    struct Cancel {
        uint64_t id;
    };
    using Command = std::variant<std::unique_ptr<Transfer>, Resume, Cancel>;

    explicit Impl(Settings given)
        : settings(given)
        , cache_size(given.max_idle_connections, given.idle_timeout)
    {
    }

    Settings settings;
    ConnectionCacheSize cache_size;
    Hooks hooks;
    std::string ca_file { env_or_empty("SSL_CERT_FILE") };
    std::string ca_dir { env_or_empty("SSL_CERT_DIR") };
    CURLM* multi { nullptr };
    std::mutex mutex;
    std::deque<Command> commands;
    bool stopping { false };
    std::map<uint64_t, std::unique_ptr<Transfer>> active;
    std::thread thread;

    // The order matters: set the flag, wake the thread out of its poll, join it, and only then
    // free the multi handle it was using. The checks cover a create() that failed before there was
    // a handle or a thread.
    ~Impl()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        if (multi)
            curl_multi_wakeup(multi);
        if (thread.joinable())
            thread.join();
        if (multi)
            curl_multi_cleanup(multi);
    }

    // Commands run in the order they were posted, so a Cancel can't overtake the start of its own
    // transfer. After shutdown has begun the command is simply dropped.
    void post(Command command)
    {
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return;
            commands.push_back(std::move(command));
        }
        curl_multi_wakeup(multi);
    }

    // Called once per header line, and `data` has no terminating NUL. The full size is returned
    // even for lines that are ignored, since any other count makes curl abort the transfer.
    static size_t header_cb(char* data, size_t size, size_t count, void* user)
    {
        auto* transfer = static_cast<Transfer*>(user);
        std::string_view line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A status line opens a new header block. After a 100 response followed by a 200, only
            // the headers of the 200 remain.
            transfer->head.headers.clear();
        } else if (line.empty()) {
            long status = 0;
            curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
            // The blank line ends a block. Interim 1xx blocks are passed over, and `head_sent`
            // keeps trailers after the body from producing a second head.
            if (status >= 200 && !transfer->head_sent) {
                transfer->head.status = static_cast<uint16_t>(status);
                transfer->head_sent = true;
                ExchangeEvent event { ExchangeEvent::Kind::Head, std::move(transfer->head), {}, std::nullopt };
                // The queue is empty before the head, so this always fits.
                (void)transfer->events->try_send(std::move(event));
            }
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            // "Content-Type:  text/html " is stored as the name "Content-Type" and the value
            // "text/html". Splitting at the first colon leaves later ones in the value.
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            transfer->head.headers.push_back({ std::string(line.substr(0, colon)), std::string(value) });
        }
        return size * count;
    }

    static size_t write_cb(char* data, size_t size, size_t count, void* user)
    {
        auto* transfer = static_cast<Transfer*>(user);
        size_t const bytes = size * count;
        // Held across both the failed send and the setting of the flag. Otherwise the reader could
        // drain the queue between the two, see no pause, and never ask for the resume.
        std::lock_guard lock(transfer->state->pause_mutex);
        // With the channel closed nobody will read the answer. Returning 0 for delivered bytes is
        // a write error to curl, which ends the transfer.
        if (transfer->events->is_closed())
            return 0;
        // The bytes are copied because curl's buffer is valid only during this call.
        ExchangeEvent event { ExchangeEvent::Kind::Data, {}, std::string(data, bytes), std::nullopt };
        if (!transfer->events->try_send(std::move(event))) {
            // curl hands the same bytes again after the resume.
            transfer->state->receive_paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        return bytes;
    }

    static size_t read_cb(char* buffer, size_t size, size_t count, void* user)
    {
        auto* transfer = static_cast<Transfer*>(user);
        size_t const room = size * count;
        // A chunk is kept until curl has taken all of it. With room for 16384 bytes, a 65536-byte
        // chunk lasts four calls, and the fifth asks for the next frame.
        if (!transfer->current || transfer->offset == transfer->current->size()) {
            auto frame = transfer->request.upload->next_frame();
            switch (frame.status) {
            case StreamBody::Status::End:
                return 0;
            case StreamBody::Status::Pending:
                // A chunk that arrives just after this answer isn't lost: its waker posts a
                // Resume, which this same thread runs only after curl has returned and recorded
                // the pause.
                return CURL_READFUNC_PAUSE;
            case StreamBody::Status::Cancelled:
                return CURL_READFUNC_ABORT;
            case StreamBody::Status::Data:
                transfer->current = std::move(frame.chunk);
                transfer->offset = 0;
                break;
            }
        }
        // Returning 0 would tell curl the upload is complete. That can't happen here, because the
        // pump never queues an empty chunk.
        size_t const n = std::min(room, transfer->current->size() - transfer->offset);
        std::memcpy(buffer, transfer->current->data() + transfer->offset, n);
        transfer->offset += n;
        return n;
    }

    // curl calls this before a name lookup, so a transfer that reuses a connection doesn't reach
    // the hook. A nonzero return would fail the transfer.
    static int resolver_start_cb(void*, void*, void* user)
    {
        auto* transfer = static_cast<Transfer*>(user);
        if (transfer->impl->hooks.on_resolve)
            transfer->impl->hooks.on_resolve(transfer->host);
        return 0;
    }

    static curl_socket_t open_socket_cb(void* user, curlsocktype purpose, curl_sockaddr* address)
    {
        auto* transfer = static_cast<Transfer*>(user);
        // Runs for each address curl tries, so one transfer can report several connects, or none
        // when it reuses a connection.
        if (purpose == CURLSOCKTYPE_IPCXN && transfer->impl->hooks.on_connect)
            transfer->impl->hooks.on_connect();
        return ::socket(address->family, address->socktype, address->protocol);
    }

    // Called when a transfer starts and again when it completes. The connection limit of the multi
    // handle changes only when the cache size answers with a new value.
    void note_host_used(std::string const& url)
    {
        if (auto size = cache_size.used(url, std::chrono::steady_clock::now()))
            curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, *size);
    }

    // Sets up the easy handle and gives it to the multi handle. On false the Transfer still owns
    // whatever was created and frees it in its destructor; the caller reports the failure to the
    // reader.
    bool start(Transfer& transfer)
    {
        transfer.easy = curl_easy_init();
        transfer.url = static_cast<CURLU*>(transfer.request.url.duplicate_handle());
        if (!transfer.easy || !transfer.url)
            return false;
        auto& request = transfer.request;
        transfer.host = request.url.host().value_or("");
        CURL* easy = transfer.easy;
        curl_easy_setopt(easy, CURLOPT_CURLU, transfer.url);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        // HTTP/2 is offered only over TLS; plain http stays on HTTP/1.1.
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, settings.http1_only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_timeout.count()));
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 0L);
        if (settings.no_dns_cache)
            curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
        // A timeout of zero or less sets no overall limit, so a long body is bounded only by the
        // stall limit, if there is one.
        if (request.timeout.count() > 0)
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
        if (request.stall_limit.count() > 0) {
            // curl takes whole seconds, and 0 would turn the check off. A limit of 2500 ms becomes
            // 2 and one of 400 ms is raised to 1. The transfer then fails when it averages under 1
            // byte per second for that long.
            auto seconds = std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(request.stall_limit).count()));
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, seconds);
        }
        if (!ca_file.empty())
            curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
        if (!ca_dir.empty())
            curl_easy_setopt(easy, CURLOPT_CAPATH, ca_dir.c_str());
        // Decode only what was asked for: a ranged request asks for nothing.
        if (has_header(request.headers, "accept-encoding"))
            curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
        curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, resolver_start_cb);
        curl_easy_setopt(easy, CURLOPT_RESOLVER_START_DATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket_cb);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &transfer);

        // NOBODY makes curl expect no body after the headers. Sending "HEAD" as a custom method
        // would leave it waiting for one.
        if (request.method == "HEAD")
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        else
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.upload) {
            // POST selects curl's path that reads the body through read_cb; the method set above
            // still goes on the wire, so a PUT stays a PUT.
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.upload_length));
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, read_cb);
            curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
            // The waker runs on the pump's thread, so it may only post. It carries the id instead
            // of a pointer, and a Resume for a transfer that is already gone finds no entry and
            // does nothing.
            request.upload->set_waker([impl = this, id = transfer.id] { impl->post(Resume { id }); });
        }

        for (auto const& pair : request.headers) {
            // curl drops a header written as "X-Empty:" and sends an empty one for "X-Empty;",
            // hence the semicolon.
            std::string line = pair.value.empty() ? pair.name + ";" : pair.name + ": " + pair.value;
            transfer.header_list = curl_slist_append(transfer.header_list, line.c_str());
        }
        // Lines with nothing after the colon keep curl's defaults off the wire.
        if (!has_header(request.headers, "accept"))
            transfer.header_list = curl_slist_append(transfer.header_list, "Accept:");
        if (!has_header(request.headers, "accept-encoding"))
            transfer.header_list = curl_slist_append(transfer.header_list, "Accept-Encoding:");
        if (request.upload && !has_header(request.headers, "content-type"))
            transfer.header_list = curl_slist_append(transfer.header_list, "Content-Type:");
        // Stops curl from sending "Expect: 100-continue" and holding the upload back for the
        // server's go-ahead.
        transfer.header_list = curl_slist_append(transfer.header_list, "Expect:");
        // curl doesn't copy the list, so the Transfer owns it until the request is over.
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.header_list);

        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header_cb);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_cb);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        note_host_used(request.url.text());
        return curl_multi_add_handle(multi, easy) == CURLM_OK;
    }

    // Sorts a curl result by how far the request got. It needs the easy handle and the error
    // buffer, so it must run before the Transfer is destroyed.
    static std::optional<TransportFailure> outcome(Transfer& transfer, CURLcode code)
    {
        if (code == CURLE_OK)
            return std::nullopt;
        std::string text = transfer.error[0] ? transfer.error : curl_easy_strerror(code);
        switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return TransportFailure { TransportFailure::Class::Connect, text };
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0;
            // This time stays 0 until the connection is ready for the request, so a timeout with 0
            // counts as a connect failure. With 35000 microseconds here, `head_sent` decides
            // between waiting for the head and reading the body. The stall limit arrives under
            // this code too.
            curl_easy_getinfo(transfer.easy, CURLINFO_PRETRANSFER_TIME_T, &connected);
            if (connected == 0)
                return TransportFailure { TransportFailure::Class::Connect, text };
            return TransportFailure { transfer.head_sent ? TransportFailure::Class::TimeoutInBody : TransportFailure::Class::TimeoutBeforeHead, text };
        }
        default:
            return TransportFailure { TransportFailure::Class::Other, text };
        }
    }

    void finish(Transfer& transfer, std::optional<TransportFailure> failure)
    {
        ExchangeEvent event { ExchangeEvent::Kind::End, {}, {}, std::move(failure) };
        (void)transfer.events->send_end(std::move(event));
    }

    void run_command(Command& command)
    {
        if (auto* fresh = std::get_if<std::unique_ptr<Transfer>>(&command)) {
            auto& transfer = **fresh;
            if (!start(transfer)) {
                finish(transfer, TransportFailure { TransportFailure::Class::Other, "could not start the request" });
                return;
            }
            // The id is read before the pointer moves into the map. The Transfer itself doesn't
            // move, so the addresses given to curl in start() stay valid.
            uint64_t id = transfer.id;
            active.emplace(id, std::move(*fresh));
        } else if (auto* resume = std::get_if<Resume>(&command)) {
            // Continues both directions at once. If one of them still can't move, curl calls its
            // callback again and that pauses it once more. An unknown id means the transfer has
            // already finished.
            if (auto found = active.find(resume->id); found != active.end())
                curl_easy_pause(found->second->easy, CURLPAUSE_CONT);
        } else if (auto* cancel = std::get_if<Cancel>(&command)) {
            if (auto found = active.find(cancel->id); found != active.end()) {
                // The easy handle has to leave the multi handle before erasing the Transfer cleans
                // it up. No End event is sent, as the exchange that cancelled is no longer
                // reading.
                curl_multi_remove_handle(multi, found->second->easy);
                active.erase(found);
            }
        }
    }

    void run()
    {
        for (;;) {
            std::deque<Command> pending;
            {
                std::lock_guard lock(mutex);
                if (stopping)
                    break;
                // Commands are taken out in one batch so that curl, its callbacks and the hooks
                // run without the mutex. A waker or a reader can then post at any moment without
                // blocking on a transfer.
                pending.swap(commands);
            }
            for (auto& command : pending)
                run_command(command);
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                // Both values are copied out first, because the message is no longer valid once
                // its handle is removed.
                CURL* easy = message->easy_handle;
                CURLcode code = message->data.result;
                Transfer* transfer = nullptr;
                curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
                curl_multi_remove_handle(multi, easy);
                note_host_used(transfer->request.url.text());
                finish(*transfer, outcome(*transfer, code));
                active.erase(transfer->id);
            }
            bool more;
            {
                std::lock_guard lock(mutex);
                more = !commands.empty() || stopping;
            }
            // A command posted after the check above still ends the wait at once, since
            // curl_multi_wakeup also applies to the next poll. Socket activity and curl's own
            // timers can end it before the 1000 ms too.
            if (!more)
                curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        for (auto& [id, transfer] : active) {
            curl_multi_remove_handle(multi, transfer->easy);
            finish(*transfer, TransportFailure { TransportFailure::Class::Other, "the HTTP client was shut down" });
        }
        active.clear();
        // Needs no lock: `stopping` was set under the mutex, so post() adds nothing more.
        commands.clear();
    }
};

Result<std::shared_ptr<StreamingHttp>> StreamingHttp::create(Settings settings, Hooks hooks)
{
    // curl's global setup runs once per process. Its result is kept, so after a failure every
    // later call reports the same error.
    static std::once_flag once;
    static CURLcode global = CURLE_OK;
    std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global != CURLE_OK)
        return fail(Error::failed(std::string("curl_global_init failed: ") + curl_easy_strerror(global)));
    std::shared_ptr<StreamingHttp> client(new StreamingHttp());
    auto impl = std::make_shared<Impl>(settings);
    impl->hooks = std::move(hooks);
    impl->multi = curl_multi_init();
    if (!impl->multi)
        return fail(Error::failed("curl_multi_init failed"));
    curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, impl->cache_size.size());
    // The hooks and the multi handle are in place before the thread starts, because it reads them
    // without a lock. It gets a raw pointer: a shared one would keep Impl alive and its
    // destructor, which stops the thread, would never run.
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
    client->m_impl = std::move(impl);
    return client;
}

// Gives up one reference to the transport. Exchanges that are still open hold their own, so their
// transfers carry on.
StreamingHttp::~StreamingHttp() = default;

// Returns without waiting for the network; a failure to start reaches the reader as an event. The
// id comes from a counter shared by all clients, and the state links the Transfer to the exchange
// returned here.
std::unique_ptr<StreamingExchange> StreamingHttp::start(StreamingRequest request)
{
    static std::atomic<uint64_t> next_id { 1 };
    auto [tx, rx] = make_channel<ExchangeEvent>(queued_pieces);
    auto state = std::make_shared<detail::ExchangeState>();
    state->id = next_id.fetch_add(1);
    state->owner = m_impl;
    state->events.emplace(std::move(rx));
    auto transfer = std::make_unique<Transfer>();
    transfer->id = state->id;
    transfer->impl = m_impl.get();
    transfer->state = state;
    transfer->events.emplace(std::move(tx));
    transfer->request = std::move(request);
    m_impl->post(std::move(transfer));
    return std::make_unique<StreamingExchange>(std::move(state));
}

StreamingExchange::StreamingExchange(std::shared_ptr<detail::ExchangeState> state)
    : m_state(std::move(state))
{
}

StreamingExchange::~StreamingExchange()
{
    // Posted even when the transfer has finished, in which case the id is no longer in `active`
    // and nothing happens.
    m_state->owner->post(StreamingHttp::Impl::Cancel { m_state->id });
    // The transport thread may be the last to let go of the state; the
    // owner reference must not die there, or its thread would join itself.
    m_state->events.reset();
    auto owner = std::move(m_state->owner);
    m_state.reset();
}

namespace {

// Expects the head to be the next event. Anything else counts as the end, so the head must be
// taken once and before any chunk.
std::expected<StreamingHead, TransportFailure> head_from(detail::ExchangeState& state, Result<ExchangeEvent> event)
{
    if (!event) {
        // A wait given up (a deadline won) leaves the transfer as it was.
        if (event.error().code() != Error::Code::Closed)
            return std::unexpected(TransportFailure { TransportFailure::Class::Other, event.error().message() });
        state.finished = true;
        return std::unexpected(TransportFailure { TransportFailure::Class::Other, "the transfer has ended" });
    }
    if (event->kind == ExchangeEvent::Kind::Head)
        return std::move(event->head);
    state.finished = true;
    state.failure = event->failure;
    return std::unexpected(event->failure.value_or(TransportFailure { TransportFailure::Class::Other, "the transfer ended without an answer" }));
}

// Asking for a head after the end is an error even when the transfer succeeded, because no head
// can follow.
std::expected<StreamingHead, TransportFailure> ended(detail::ExchangeState const& state)
{
    return std::unexpected(state.failure.value_or(TransportFailure { TransportFailure::Class::Other, "the transfer has ended" }));
}

}

Task<std::expected<StreamingHead, TransportFailure>> StreamingExchange::head()
{
    auto state = m_state;
    if (state->finished)
        co_return ended(*state);
    auto event = co_await state->events->recv();
    co_return head_from(*state, std::move(event));
}

// An empty result means nothing has arrived yet; otherwise it holds the head or the failure. It
// never waits.
std::optional<std::expected<StreamingHead, TransportFailure>> StreamingExchange::try_head()
{
    auto& state = *m_state;
    if (state.finished)
        return ended(state);
    auto event = state.events->try_recv();
    if (!event)
        return std::nullopt;
    return head_from(state, std::move(*event));
}

namespace {

// A body event as next_chunk answers it; resumes a paused transfer.
std::expected<std::optional<std::string>, TransportFailure> chunk_from(detail::ExchangeState& state, Result<ExchangeEvent> event)
{
    if (!event) {
        if (event.error().code() != Error::Code::Closed)
            return std::unexpected(TransportFailure { TransportFailure::Class::Other, event.error().message() });
        state.finished = true;
        return std::unexpected(TransportFailure { TransportFailure::Class::Other, "the transfer ended without its end" });
    }
    if (event->kind == ExchangeEvent::Kind::End) {
        state.finished = true;
        state.failure = event->failure;
        if (event->failure)
            return std::unexpected(*event->failure);
        return std::optional<std::string> {};
    }
    {
        // The event has already left the queue, so there is room when curl offers the refused
        // bytes again. Clearing the flag under the lock sends one Resume per recorded pause.
        // post() takes its own mutex inside this one, so code holding that mutex must not call
        // into curl, whose write callback takes this lock.
        std::lock_guard lock(state.pause_mutex);
        if (state.receive_paused) {
            state.receive_paused = false;
            state.owner->post(StreamingHttp::Impl::Resume { state.id });
        }
    }
    return std::optional<std::string>(std::move(event->data));
}

// Calls after the End event repeat its outcome: the failure if it carried one, else the empty
// optional that marks a normal end.
std::expected<std::optional<std::string>, TransportFailure> finished_chunk(detail::ExchangeState const& state)
{
    if (state.failure)
        return std::unexpected(*state.failure);
    return std::optional<std::string> {};
}

}

// A string is the next piece of the body, an empty optional the normal end, and an error a
// transfer that broke off. Pieces received before a failure are still delivered first, as the
// channel keeps their order.
Task<std::expected<std::optional<std::string>, TransportFailure>> StreamingExchange::next_chunk()
{
    auto state = m_state;
    if (state->finished)
        co_return finished_chunk(*state);
    auto event = co_await state->events->recv();
    co_return chunk_from(*state, std::move(event));
}

// The outer optional is empty while nothing is queued; the inner one is empty at the end of the
// body. Callers must tell the two apart, or they would take a pause for the end.
std::optional<std::expected<std::optional<std::string>, TransportFailure>> StreamingExchange::try_next_chunk()
{
    auto& state = *m_state;
    if (state.finished)
        return finished_chunk(state);
    auto event = state.events->try_recv();
    if (!event)
        return std::nullopt;
    return chunk_from(state, std::move(*event));
}

}
