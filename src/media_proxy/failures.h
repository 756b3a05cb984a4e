#pragma once

// The last failure of each remote media key, as the page reads it through
// `media_failure`: a queue of at most 64, one entry per key, newest last.
// Not thread-safe: MediaProxy guards it.

#include "src/media_proxy/upstream_error.h"

#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::media {

enum class MediaFailureKind : uint8_t { Status, Connect, Transport, Timeout, TooLarge, Refused, NotReady };

struct MediaFailureReport {
    MediaFailureKind kind { MediaFailureKind::Status };
    std::optional<uint16_t> status;
    std::optional<std::string> phase;
    std::string host;
    bool signature_expired { false };
    bool operator==(MediaFailureReport const&) const = default;
};

nlohmann::ordered_json to_json(MediaFailureReport const&);

// The first "Expires=" parameter of the query, as seconds since the epoch.
std::optional<uint64_t> signed_url_expiry(std::string_view url);

MediaFailureReport failure_from_status(uint16_t status, std::string_view url, uint64_t unix_now);
MediaFailureReport failure_from_error(UpstreamError const&, std::string_view url, uint64_t unix_now);

class FailureStore {
public:
    static constexpr size_t capacity = 64;

    void record(std::string const& key, MediaFailureReport report);
    std::optional<MediaFailureReport> find(std::string_view key) const;
    void forget(std::string_view key);
    void clear() { m_entries.clear(); }
    size_t size() const { return m_entries.size(); }

private:
    std::deque<std::pair<std::string, MediaFailureReport>> m_entries;
};

}
