#pragma once

// A request as one exchange needs it, and how it goes on the wire: header
// placement by body kind, URL, time-outs.

#include "tovix-api/src/auth/headers.h"
#include "tovix-api/src/client/device_info.h"
#include "tovix-api/src/http/http_client.h"
#include "tovix-api/src/rest/api_error.h"
#include "tovix-api/src/signing/request_signer.h"
#include "tovix-api/src/stream/body_source.h"
#include "tovix-api/src/stream/upload_watch.h"

#include "runtime/once_cell.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tovix::api {

enum class DeviceInfoRequirement : uint8_t { Real, Anonymous };

// The SHA-256 of a signed stream's bytes, hashed at most once per request
// so that every resend signs the same digest.
using StreamDigestCache = tovix::OnceCell<Sha256Digest>;

// Byte bodies and body sources are shared so that a resend costs no copy.
struct RequestBody {
    enum class Kind : uint8_t { None, Json, Raw, Signed, Stream, SignedStream };

    Kind kind { Kind::None };
    std::shared_ptr<std::string const> bytes;
    std::string content_type;
    // Stream and SignedStream: read as the connection takes it, never held whole.
    std::shared_ptr<BodySource const> source;
    // SignedStream only.
    std::shared_ptr<StreamDigestCache> digest;

    static RequestBody none() { return {}; }
    static RequestBody json(std::string text) { return { Kind::Json, std::make_shared<std::string const>(std::move(text)), {}, {}, {} }; }
    static ApiResult<RequestBody> raw(std::string content_type, std::string bytes);
    static ApiResult<RequestBody> signed_bytes(std::string content_type, std::string bytes);
    static ApiResult<RequestBody> stream(std::string content_type, std::shared_ptr<BodySource const>);
    static ApiResult<RequestBody> signed_stream(std::string content_type, std::shared_ptr<BodySource const>);

    bool is_signed() const { return kind == Kind::Signed || kind == Kind::SignedStream; }
    bool is_streamed() const { return kind == Kind::Stream || kind == Kind::SignedStream; }
};

// Refuses bytes 0-8, 10-31 and 127 with InvalidRequest "invalid content type \"...\"".
ApiResult<> check_content_type(std::string_view content_type);

struct PreparedRequest {
    HeaderList extra_headers;
    RequestBody body;
    std::string method;
    std::string path;
    std::optional<DeviceInfoRequirement> device_info_requirement;
};

// What one exchange takes from the client configuration.
struct ExchangeSettings {
    std::string base_url;
    DeviceInfo device;
    std::string user_agent;
    std::chrono::milliseconds request_timeout { std::chrono::seconds(35) };
    std::chrono::milliseconds body_request_timeout { std::chrono::seconds(120) };
    // How a streamed body is watched instead of timed out.
    WatchTimeouts upload_watch {};
};

// The standard headers with or without the session's token, then the
// request's own; a refused value fails with Http.
ApiResult<HeaderList> request_header_list(ExchangeSettings const&, PreparedRequest const&, std::optional<std::string_view> access_token);

// The HTTP request of one exchange with a byte body (not a streamed one).
// `signature` is required for a signed body.
ApiResult<HttpRequest> build_http_request(ExchangeSettings const&, PreparedRequest const&,
    std::optional<std::string_view> access_token, SignatureParts const* signature);

// Maps a transport failure; a time-out at or past the request's limit means
// the whole transfer was too slow.
ApiError exchange_error(TransportFailure const&, std::chrono::nanoseconds elapsed, std::chrono::milliseconds limit);

}
