/*
 * Fetches media over HTTP from allowed hosts, following redirects itself, and retries once when no
 * response head arrives in time and the HTTP client has been rebuilt. fetch_media calls
 * media_request, which runs attempt for at most two rounds and calls refresh_media_client in
 * between; the body is then read in chunks under a size limit and a deadline of its own. The HTTP
 * client, user agent and device sit together in an immutable configuration that is replaced whole
 * under a mutex, so a request under way keeps the one it started with. The liveness registry
 * outlasts these replacements.
 */
#include "tovix-api/src/media/media_client.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames, once
// inlined, for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tovix-api/src/auth/headers.h"
#include "runtime/time.h"

#include <charconv>
#include <variant>

namespace tovix::api {

namespace {

// Other 3xx answers, such as 304, are handed to the caller like any ordinary answer.
bool is_redirect(uint16_t status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Far-away deadlines stay representable: an overflowing sum never fires.
TimePoint deadline_after(Clock& clock, std::chrono::milliseconds duration)
{
    // Compares with the room left before the maximum, so the overflowing sum is never computed.
    TimePoint const now = clock.now();
    if (duration > std::chrono::duration_cast<std::chrono::milliseconds>(TimePoint::max() - now))
        return TimePoint::max();
    return now + duration;
}

// Adds an outer result for timeout_at to fail: the outer layer then means the deadline, the inner
// one a transport failure. The exchange is taken by reference and must outlive this task.
Task<Result<std::expected<StreamingHead, TransportFailure>>> head_of(StreamingExchange& exchange)
{
    co_return co_await exchange.head();
}

Task<Result<ApiResult<std::string>>> read_body_wrapped(MediaLiveResponse response, uint64_t limit)
{
    co_return co_await read_media_body(std::move(response), limit);
}

// Accepts digits alone. A sign, a space, a list such as "12, 12" or a number too large for 64 bits
// counts as no length, so the caller has to count bytes instead.
std::optional<uint64_t> content_length(StreamingHead const& head)
{
    auto text = head.header("content-length");
    if (!text)
        return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size())
        return std::nullopt;
    return value;
}

}

// Values from 2 up all map to Bare, so an unknown number is not an error.
MediaHeaderProfile media_header_profile(uint8_t value)
{
    if (value == 0)
        return MediaHeaderProfile::Image;
    if (value == 1)
        return MediaHeaderProfile::App;
    return MediaHeaderProfile::Bare;
}

ApiResult<HeaderList> media_headers(std::string_view user_agent, std::optional<std::string_view> range)
{
    // Checked before the list is built, so a refused user agent fails the call and never becomes a
    // header.
    if (auto checked = check_header_value(user_agent); !checked)
        return std::unexpected(checked.error());
    return push_range_or_encoding({ { "accept", "image/webp,image/*;q=0.8" }, { "user-agent", std::string(user_agent) } }, range);
}

// Image takes the user agent from the configuration, App takes the device, and Bare uses neither.
ApiResult<HeaderList> media_profile_headers(MediaHeaderProfile profile, MediaConfig const& config, std::optional<std::string_view> range)
{
    switch (profile) {
    case MediaHeaderProfile::Image:
        return media_headers(config.user_agent, range);
    case MediaHeaderProfile::App:
        return user_agent_header_list(config.device, range);
    case MediaHeaderProfile::Bare:
        break;
    }
    return media_header_list(range);
}

std::optional<std::string> header_text(HeaderList const& headers, std::string_view name)
{
    for (auto const& pair : headers) {
        if (pair.name.size() != name.size())
            continue;
        bool same = true;
        // The casts matter: tolower is undefined for negative char values.
        for (size_t i = 0; i < name.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(pair.name[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (!same)
            continue;
        // One byte outside tab and printable ASCII discards the value, and a later header of the
        // same name is not tried.
        for (unsigned char c : pair.value)
            if (!(c == '\t' || (c >= 0x20 && c <= 0x7e)))
                return std::nullopt;
        return pair.value;
    }
    return std::nullopt;
}

// Takes the response by value, so its body stream lives in this coroutine's frame for as long as
// reading is suspended.
Task<ApiResult<std::string>> read_media_body(MediaLiveResponse response, uint64_t limit)
{
    std::string body;
    for (;;) {
        auto chunk = co_await response.body->next_chunk();
        if (!chunk)
            co_return std::unexpected(api_error_from_transport(chunk.error()));
        // An empty optional inside a successful result marks the end of the body.
        if (!*chunk)
            co_return body;
        response.mark.liveness->update(response.mark);
        // Tested before appending, so the body never grows past the limit. The limit itself is
        // allowed: with 10 bytes held and a limit of 15, a chunk of 5 fits and one of 6 fails.
        if (body.size() + (*chunk)->size() > limit)
            co_return std::unexpected(ApiError::media_too_large(limit));
        body += **chunk;
    }
}

Result<std::shared_ptr<MediaClient>> MediaClient::create(Clock& clock, Options options, std::string user_agent, DeviceInfo device)
{
    // The client exists before its configuration, because build_http needs the registry that the
    // constructor makes. If the build fails, the half-made client is dropped and never returned.
    std::shared_ptr<MediaClient> client(new MediaClient(clock, std::move(options)));
    auto http = TRY(client->build_http());
    client->m_config = std::make_shared<MediaConfig const>(MediaConfig { std::move(http), std::move(user_agent), std::move(device) });
    return client;
}

// The registry reads m_options rather than the parameter, which has been moved from by then. This
// relies on m_options being declared before m_liveness.
MediaClient::MediaClient(Clock& clock, Options options)
    : m_clock(clock)
    , m_options(std::move(options))
    , m_liveness(MediaLiveness::create(clock, m_options.rule.gif_hosts))
{
}

Result<std::shared_ptr<StreamingHttp>> MediaClient::build_http() const
{
    // The hooks hold the registry, never the client: a media HTTP client
    // lives on with the requests still using it.
    std::weak_ptr<MediaLiveness> weak = m_liveness;
    StreamingHttp::Hooks hooks {
        .on_resolve = [weak](std::string const& host) { if (auto registry = weak.lock()) registry->on_resolve(host); },
        .on_connect = [weak] { if (auto registry = weak.lock()) registry->on_connect(); },
    };
    // A copy, so forcing the flag below leaves the stored options as they were given.
    auto settings = m_options.http;
    settings.no_dns_cache = true;
    return StreamingHttp::create(settings, std::move(hooks));
}

// Hands out a shared snapshot; it stays valid and unchanged after a replacement.
std::shared_ptr<MediaConfig const> MediaClient::config() const
{
    std::lock_guard lock(m_config_mutex);
    return m_config;
}

Result<> MediaClient::replace_identity(std::string user_agent, DeviceInfo device)
{
    // Built before the lock is taken, so readers don't wait for it, and a failed build leaves the
    // old configuration in force.
    auto http = TRY(build_http());
    auto next = std::make_shared<MediaConfig const>(MediaConfig { std::move(http), std::move(user_agent), std::move(device) });
    std::lock_guard lock(m_config_mutex);
    m_config = std::move(next);
    return {};
}

std::shared_ptr<MediaConfig const> MediaClient::refresh_media_client(FetchTicket const& ticket)
{
    // The decision, the build and the swap share one lock. Otherwise replace_identity could slip
    // in between, and its new user agent and device would be overwritten with the old ones.
    // Callers of config wait while the build runs.
    std::lock_guard lock(m_config_mutex);
    if (m_liveness->should_rebuild(ticket, m_config.get())) {
        // A failed build keeps the configuration; the decision stays recorded.
        if (auto http = build_http())
            m_config = std::make_shared<MediaConfig const>(MediaConfig { std::move(*http), m_config->user_agent, m_config->device });
    }
    return m_config;
}

// A ticket as outcome means the head deadline passed, the one case that media_request may retry;
// an ApiError is final.
struct MediaClient::Attempt {
    std::variant<MediaLiveResponse, ApiError, FetchTicket> outcome;
};

// The references must stay valid across suspensions; media_request owns both strings and awaits
// this task directly.
Task<MediaClient::Attempt> MediaClient::attempt(std::string const& url_text, std::optional<std::string> const& range, MediaHeaderProfile profile)
{
    auto parsed = ParsedUrl::parse(url_text);
    if (!parsed)
        co_return Attempt { ApiError::invalid_request("media url " + url_text + ": " + parsed.error()) };
    if (!m_options.rule.is_allowed(*parsed))
        co_return Attempt { ApiError::invalid_request("media url is not on an allowed host: " + url_text) };
    // One snapshot supplies the headers, the ticket and the HTTP client, so they agree even if the
    // configuration is replaced midway.
    auto config = this->config();
    std::string host = parsed->host().value_or("");
    auto headers = media_profile_headers(profile, *config, range ? std::optional<std::string_view>(*range) : std::nullopt);
    if (!headers)
        co_return Attempt { headers.error() };
    FetchTicket ticket = m_liveness->begin_fetch(host, config);
    // Set once, outside the loop, so redirects share it: with 10 seconds allowed and 7 spent on
    // the first answer, the next has 3.
    TimePoint const deadline = deadline_after(m_clock, m_options.timeouts.head_timeout);

    ParsedUrl current = std::move(*parsed);
    int requested = 0;
    for (;;) {
        auto exchange = config->http->start(StreamingRequest {
            .method = "GET",
            .url = current,
            .headers = *headers,
            .upload = std::nullopt,
            .upload_length = 0,
            // Media bodies may take longer than any total: a video plays
            // for minutes, a download of a large file too. The head has its
            // own deadline below; the body fails only when it stops moving.
            .timeout = std::chrono::milliseconds(0),
            .stall_limit = m_options.timeouts.request_timeout,
        });
        ++requested;
        auto head = co_await timeout_at(m_clock, deadline, head_of(*exchange));
        if (!head)
            co_return Attempt { std::move(ticket) };
        if (!*head)
            co_return Attempt { api_error_from_transport(head->error()) };
        StreamingHead answer = std::move(**head);
        // The count includes the request just answered, so a limit of N allows N + 1 requests, and
        // a redirect in answer to the last is returned as it is.
        if (is_redirect(answer.status) && requested <= max_media_redirects) {
            if (auto location = answer.header("location")) {
                auto target = current.join(*location);
                // Each target must pass the host rule again. A redirect that is refused,
                // unreadable or without a location is not an error here: it goes back to the
                // caller as the response.
                if (target && m_options.rule.is_allowed(*target)) {
                    ticket.redirected->exchange(true);
                    current = std::move(*target);
                    continue;
                }
            }
        }
        // Names the host that finally answered, which after redirects may differ from the one the
        // ticket was opened for.
        HostMark mark = m_liveness->host_mark_from_response(ticket, current.host().value_or(""));
        // The exchange moves into the response, because the body is still to be read from it.
        co_return Attempt { MediaLiveResponse { std::move(answer), current.text(), std::move(exchange), std::move(mark) } };
    }
}

Task<ApiResult<MediaLiveResponse>> MediaClient::media_request(std::string url, std::optional<std::string> range, MediaHeaderProfile profile)
{
    for (int round = 0; round < 2; ++round) {
        Attempt result = co_await attempt(url, range, profile);
        if (auto* live = std::get_if<MediaLiveResponse>(&result.outcome))
            co_return std::move(*live);
        if (auto* error = std::get_if<ApiError>(&result.outcome))
            co_return std::unexpected(std::move(*error));
        auto& ticket = std::get<FetchTicket>(result.outcome);
        auto in_force = refresh_media_client(ticket);
        // A retry needs a new configuration for the same device; if the identity was replaced
        // meanwhile, the request is not repeated under another device. The ticket still holds the
        // old configuration, so its address can't have been reused and comparing pointers is
        // reliable.
        bool const rebuilt = in_force.get() != ticket.config.get() && in_force->device.device_id == ticket.config->device.device_id;
        if (!rebuilt)
            break;
    }
    // Reached when nothing was rebuilt, or when the second round also missed its deadline.
    co_return std::unexpected(ApiError::timeout(StallKind::NoResponse));
}

// The status is not judged here: a 404 comes back as a normal response with its body.
Task<ApiResult<MediaResponse>> MediaClient::fetch_media(std::string url, std::optional<std::string> range, uint64_t limit, MediaHeaderProfile profile)
{
    auto live = co_await media_request(std::move(url), std::move(range), profile);
    if (!live)
        co_return std::unexpected(live.error());
    MediaResponse response;
    response.status = live->head.status;
    // The header values are copied out now, because the live response is moved into the body
    // reader below.
    response.content_type = header_text(live->head.headers, "content-type");
    response.content_range = header_text(live->head.headers, "content-range");
    response.accept_ranges = header_text(live->head.headers, "accept-ranges");
    // Refuses a declared excess before reading any of the body. Without a usable length, the
    // running count in read_media_body enforces the limit.
    if (auto length = content_length(live->head); length && *length > limit)
        co_return std::unexpected(ApiError::media_too_large(limit));
    // Starts only after the head has arrived, so time spent waiting for it doesn't shorten the
    // time for the body.
    TimePoint const deadline = deadline_after(m_clock, m_options.timeouts.body_timeout);
    auto body = co_await timeout_at(m_clock, deadline, read_body_wrapped(std::move(*live), limit));
    // The outer failure is the body deadline; the inner one below is a transport error or an
    // oversized body.
    if (!body)
        co_return std::unexpected(ApiError::timeout(StallKind::TransferTooSlow));
    if (!*body)
        co_return std::unexpected(body->error());
    response.body = std::move(**body);
    co_return response;
}

}
