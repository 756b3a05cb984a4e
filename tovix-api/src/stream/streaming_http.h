#pragma once

// An HTTP client for transfers whose bodies are streamed: request bodies
// pulled from a StreamBody as the connection accepts them, answers handed out
// chunk by chunk with back-pressure (a reader that does not read pauses the
// transfer). One curl multi handle on a transport thread; callers await the
// head and the chunks on the runtime. Redirects are never followed here: the
// caller decides per hop. Certificates are verified against the system store,
// or SSL_CERT_FILE / SSL_CERT_DIR.

#include "tovix-api/src/auth/headers.h"
#include "tovix-api/src/rest/api_error.h"
#include "tovix-api/src/stream/parsed_url.h"
#include "tovix-api/src/stream/stream_body.h"
#include "runtime/result.h"
#include "runtime/task.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovix::api {

struct StreamingHead {
    uint16_t status { 0 };
    HeaderList headers;
    // The first value of a header, matched without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct StreamingRequest {
    std::string method { "GET" };
    ParsedUrl url;
    // Sent exactly in this order after the Host line.
    HeaderList headers;
    // A streamed request body of exactly `upload_length` bytes.
    std::optional<StreamBody> upload;
    uint64_t upload_length { 0 };
    // The whole exchange; zero means none.
    std::chrono::milliseconds timeout { 0 };
    // Fails a transfer that moves less than a byte a second for this long
    // (whole seconds, at least one); a transfer paused because its reader
    // is behind is not stalled. Zero means none.
    std::chrono::milliseconds stall_limit { 0 };
};

namespace detail {
struct ExchangeState;
}

// One transfer in flight. Dropping it cancels the transfer.
class StreamingExchange {
public:
    explicit StreamingExchange(std::shared_ptr<detail::ExchangeState>);
    ~StreamingExchange();
    StreamingExchange(StreamingExchange const&) = delete;
    StreamingExchange& operator=(StreamingExchange const&) = delete;

    // The answer's head, or how the transfer failed before it.
    Task<std::expected<StreamingHead, TransportFailure>> head();
    // The head or the failure when one is already waiting, without waiting.
    std::optional<std::expected<StreamingHead, TransportFailure>> try_head();
    // The next piece of the answer's body; none at its end.
    Task<std::expected<std::optional<std::string>, TransportFailure>> next_chunk();
    // What next_chunk would answer when it is already waiting, without waiting.
    std::optional<std::expected<std::optional<std::string>, TransportFailure>> try_next_chunk();

private:
    std::shared_ptr<detail::ExchangeState> m_state;
};

class StreamingHttp {
public:
    struct Settings {
        std::chrono::milliseconds connect_timeout { std::chrono::seconds(30) };
        std::chrono::seconds idle_timeout { 300 };
        long max_idle_connections { 5 };
        bool http1_only { false };
        // Resolve names on every new connection, so a resolver hook sees each lookup.
        bool no_dns_cache { false };
    };
    // Called on the transport thread; keep them short.
    struct Hooks {
        // A name is about to be resolved (the request's host).
        std::function<void(std::string const& host)> on_resolve;
        // A connection attempt starts.
        std::function<void()> on_connect;
    };

    static Result<std::shared_ptr<StreamingHttp>> create(Settings, Hooks = {});
    ~StreamingHttp();
    StreamingHttp(StreamingHttp const&) = delete;
    StreamingHttp& operator=(StreamingHttp const&) = delete;

    std::unique_ptr<StreamingExchange> start(StreamingRequest);

    struct Impl;

private:
    StreamingHttp() = default;
    std::shared_ptr<Impl> m_impl;
};

}
