/*
 * Turns a failed fetch into a small report the page can read, and remembers recent reports by key.
 * An HTTP status or an upstream error goes through new_report, which adds the host and whether the
 * URL's signature has run out; to_json then gives the report its wire names. FailureStore holds at
 * most one report per key, ordered by when it was recorded, and drops the oldest once it is over
 * capacity.
 */
#include "src/media_proxy/failures.h"

#include "src/media_proxy/media_uri.h"
#include "src/media_proxy/range_answers.h"

#include <algorithm>

namespace tovix::media {

namespace {

std::string_view kind_name(MediaFailureKind kind)
{
    switch (kind) {
    case MediaFailureKind::Status:
        return "status";
    case MediaFailureKind::Connect:
        return "connect";
    case MediaFailureKind::Transport:
        return "transport";
    case MediaFailureKind::Timeout:
        return "timeout";
    case MediaFailureKind::TooLarge:
        return "tooLarge";
    case MediaFailureKind::Refused:
        return "refused";
    case MediaFailureKind::NotReady:
        return "notReady";
    }
    // Reached only by a value outside the enumeration; it is then reported as a general transport
    // failure.
    return "transport";
}

// The phase names the page reads, in the order of the client's stall kinds.
std::string_view phase_name(api::StallKind kind)
{
    switch (kind) {
    case api::StallKind::UploadStalled:
        return "sending";
    case api::StallKind::NoResponse:
        return "headers";
    case api::StallKind::ResponseStalled:
        return "receiving";
    case api::StallKind::TransferTooSlow:
        return "unfinished";
    }
    return "unfinished";
}

MediaFailureReport new_report(MediaFailureKind kind, std::string_view url, uint64_t unix_now)
{
    MediaFailureReport report;
    report.kind = kind;
    report.host = url_host(url);
    auto expiry = signed_url_expiry(url);
    // The expiry second itself counts as expired: with an expiry of 1000, a clock at 999 gives
    // false and 1000 gives true. A URL without a readable expiry is never marked expired.
    report.signature_expired = expiry && *expiry <= unix_now;
    return report;
}

}

// The same five keys appear every time, in this order, with null for a status or phase the failure
// does not have.
nlohmann::ordered_json to_json(MediaFailureReport const& report)
{
    nlohmann::ordered_json json;
    json["kind"] = kind_name(report.kind);
    json["status"] = report.status ? nlohmann::ordered_json(*report.status) : nlohmann::ordered_json(nullptr);
    json["phase"] = report.phase ? nlohmann::ordered_json(*report.phase) : nlohmann::ordered_json(nullptr);
    json["host"] = report.host;
    json["signatureExpired"] = report.signature_expired;
    return json;
}

// Walks the query one parameter at a time, so the name matches only at the start of a parameter:
// "a=1&Expires=1700" yields 1700, while "MyExpires=1700" is passed over. The match is
// case-sensitive, and the first one settles the result even if its value does not parse.
std::optional<uint64_t> signed_url_expiry(std::string_view url)
{
    auto question = url.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    auto query = url.substr(question + 1);
    constexpr std::string_view name = "Expires=";
    for (;;) {
        auto amp = query.find('&');
        // For the last parameter amp is npos, and substr then takes all that remains.
        auto parameter = query.substr(0, amp);
        if (parameter.starts_with(name))
            return parse_u64(parameter.substr(name.size()));
        if (amp == std::string_view::npos)
            return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

MediaFailureReport failure_from_status(uint16_t status, std::string_view url, uint64_t unix_now)
{
    auto report = new_report(MediaFailureKind::Status, url, unix_now);
    report.status = status;
    return report;
}

MediaFailureReport failure_from_error(UpstreamError const& error, std::string_view url, uint64_t unix_now)
{
    if (std::holds_alternative<NotReady>(error))
        return new_report(MediaFailureKind::NotReady, url, unix_now);
    if (std::holds_alternative<TooLarge>(error))
        return new_report(MediaFailureKind::TooLarge, url, unix_now);
    // The two other alternatives have returned by now; std::get would throw on any alternative but
    // this one.
    auto const& api = std::get<api::ApiError>(error);
    switch (api.kind()) {
    case api::ApiError::Kind::Connect:
        return new_report(MediaFailureKind::Connect, url, unix_now);
    case api::ApiError::Kind::InvalidRequest:
        return new_report(MediaFailureKind::Refused, url, unix_now);
    // Only a timeout carries a phase, telling the page at which stage the transfer stalled.
    case api::ApiError::Kind::Timeout: {
        auto report = new_report(MediaFailureKind::Timeout, url, unix_now);
        report.phase = std::string(phase_name(api.stall_kind()));
        return report;
    }
    default:
        return new_report(MediaFailureKind::Transport, url, unix_now);
    }
}

// Forgetting the key first keeps it unique and moves a repeated failure to the back, so the entry
// dropped from the front is the one recorded longest ago.
void FailureStore::record(std::string const& key, MediaFailureReport report)
{
    forget(key);
    m_entries.emplace_back(key, std::move(report));
    if (m_entries.size() > capacity)
        m_entries.pop_front();
}

// Returns a copy, so the caller's report outlives a later record or forget.
std::optional<MediaFailureReport> FailureStore::find(std::string_view key) const
{
    for (auto const& [entry_key, report] : m_entries)
        if (entry_key == key)
            return report;
    return std::nullopt;
}

void FailureStore::forget(std::string_view key)
{
    std::erase_if(m_entries, [key](auto const& entry) { return entry.first == key; });
}

}
