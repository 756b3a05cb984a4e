#pragma once

// Media GETs for pictures, GIFs and byte ranges of videos: only to the media
// origin and the GIF service's hosts, on a media HTTP client of their own,
// without token or signature. A head that does not come within 20 s may lead
// to one retry on a rebuilt media client (see MediaLiveness). Redirects are
// followed here, hop by hop: at most five, each only to an allowed URL.

#include "tovix-api/src/client/device_info.h"
#include "tovix-api/src/media/media_hosts.h"
#include "tovix-api/src/media/media_liveness.h"
#include "tovix-api/src/rest/api_error.h"
#include "tovix-api/src/stream/streaming_http.h"
#include "runtime/task.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tovix::api {

// One configuration of the media path; replaced whole, never edited.
struct MediaConfig {
    std::shared_ptr<StreamingHttp> http;
    std::string user_agent;
    DeviceInfo device;
};

enum class MediaHeaderProfile : uint8_t {
    Image = 0,
    App = 1,
    Bare = 2,
};
// Any byte other than 0 and 1 is Bare.
MediaHeaderProfile media_header_profile(uint8_t);

struct MediaTimeouts {
    std::chrono::milliseconds request_timeout { std::chrono::seconds(30) };
    std::chrono::milliseconds head_timeout { std::chrono::seconds(20) };
    std::chrono::milliseconds body_timeout { std::chrono::seconds(120) };
};

inline constexpr uint64_t fetch_external_limit = 4194304;
inline constexpr uint64_t media_proxy_limit = 16777216;
inline constexpr int max_media_redirects = 5;

struct MediaResponse {
    uint16_t status { 0 };
    std::optional<std::string> content_type;
    std::optional<std::string> content_range;
    std::optional<std::string> accept_ranges;
    std::string body;
};

// A response whose body is still to be read; keep the mark while reading and
// call update() on it for every chunk.
struct MediaLiveResponse {
    StreamingHead head;
    std::string final_url;
    std::unique_ptr<StreamingExchange> body;
    HostMark mark;
};

// accept "image/webp,image/*;q=0.8", user-agent, then the range line.
ApiResult<HeaderList> media_headers(std::string_view user_agent, std::optional<std::string_view> range);
ApiResult<HeaderList> media_profile_headers(MediaHeaderProfile, MediaConfig const&, std::optional<std::string_view> range);

// The first value of the header when every byte is visible ASCII or tab.
std::optional<std::string> header_text(HeaderList const&, std::string_view name);

// The body, failing with MediaTooLarge as soon as a chunk crosses `limit`.
Task<ApiResult<std::string>> read_media_body(MediaLiveResponse, uint64_t limit);

class MediaClient {
public:
    struct Options {
        MediaHostRule rule { default_media_host_rule() };
        MediaTimeouts timeouts;
        StreamingHttp::Settings http;
    };
    static Result<std::shared_ptr<MediaClient>> create(Clock&, Options, std::string user_agent, DeviceInfo device);

    Task<ApiResult<MediaLiveResponse>> media_request(std::string url, std::optional<std::string> range, MediaHeaderProfile);
    Task<ApiResult<MediaResponse>> fetch_media(std::string url, std::optional<std::string> range, uint64_t limit, MediaHeaderProfile);

    std::shared_ptr<MediaConfig const> config() const;
    // After a head time-out: rebuilds the HTTP client when the liveness
    // registry says so; answers the configuration in force afterwards.
    std::shared_ptr<MediaConfig const> refresh_media_client(FetchTicket const&);
    // A new device description or user agent (the HTTP client is rebuilt too).
    Result<> replace_identity(std::string user_agent, DeviceInfo device);

    MediaLiveness& liveness() const { return *m_liveness; }
    MediaHostRule const& rule() const { return m_options.rule; }

private:
    MediaClient(Clock&, Options);
    Result<std::shared_ptr<StreamingHttp>> build_http() const;

    struct Attempt;
    Task<Attempt> attempt(std::string const& url, std::optional<std::string> const& range, MediaHeaderProfile);

    Clock& m_clock;
    Options m_options;
    std::shared_ptr<MediaLiveness> m_liveness;
    // Held only to swap or copy the handle, and around a rebuild decision
    // (before the registry's own lock).
    mutable std::mutex m_config_mutex;
    std::shared_ptr<MediaConfig const> m_config;
};

}
