#pragma once

// One HTTP client over libcurl's multi interface: a transport thread drives
// the transfers; callers hand in requests and get exactly one completion each,
// called on the transport thread (keep it short, hop elsewhere for real work),
// or await `exchange` from a task, whose whole-request time-out runs on the
// runtime's clock.
// Headers go out exactly in the given order after curl's Host line; curl's
// own Accept, Expect and Content-Type defaults are never added. Certificates
// are verified against the system store, or SSL_CERT_FILE / SSL_CERT_DIR.

#include "tovix-api/src/auth/headers.h"
#include "tovix-api/src/rest/api_error.h"
#include "runtime/clock.h"
#include "runtime/result.h"
#include "runtime/task.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovix::api {

struct HttpRequest {
    std::string method { "GET" };
    std::string url;
    HeaderList headers;
    std::optional<std::string> body;
    // The whole exchange; zero means none. `exchange` measures it on its clock.
    std::chrono::milliseconds timeout { 0 };
    // Gives up when no byte arrives for this long; zero means none.
    std::chrono::milliseconds read_timeout { 0 };
};

struct HttpResponse {
    uint16_t status { 0 };
    HeaderList headers;
    std::string body;

    // The first value of a header, matched without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

using HttpResult = std::expected<HttpResponse, TransportFailure>;

class HttpClient {
public:
    struct Settings {
        std::chrono::milliseconds connect_timeout { std::chrono::seconds(30) };
        std::chrono::seconds idle_timeout { 300 };
        long max_idle_connections { 5 };
        // ALPN offers only http/1.1 (the WebSocket client needs that).
        bool http1_only { false };
        // Answers longer than this fail, so a misbehaving server cannot exhaust memory.
        size_t max_body_bytes { 64u << 20 };
        // Follow redirects to the same https origin (at most this many); others are returned.
        int max_redirects { 5 };
    };

    static Result<std::unique_ptr<HttpClient>> create(Settings);
    ~HttpClient();
    HttpClient(HttpClient const&) = delete;
    HttpClient& operator=(HttpClient const&) = delete;

    using Completion = std::function<void(HttpResult)>;
    using TransferId = uint64_t;
    TransferId send(HttpRequest, Completion);
    // Stops a transfer still under way; its completion reports a time-out in
    // the phase it had reached (before or after the response head).
    void cancel(TransferId);

    // Sends and waits without holding a thread. The request's `timeout` is a
    // deadline on `clock`; an aborted task abandons the transfer.
    Task<HttpResult> exchange(HttpRequest, Clock& clock);

    Settings const& settings() const { return m_settings; }

private:
    struct Impl;
    explicit HttpClient(Settings settings);

    Settings m_settings;
    std::unique_ptr<Impl> m_impl;
};

}
