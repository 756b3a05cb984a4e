/*
 * Builds the JSON texts for the page. Payloads are assembled in an ordered_json, which keeps
 * insertion order, so the order of the assignments below is the key order the page receives, and
 * all of them are serialized through dump().
 */
#include "updater/hotswap_events.h"

#include <nlohmann/json.hpp>

namespace tovix::updater {

namespace {

// Keeps the key in the payload when the value is absent. It is a template because it serves both
// texts and numbers.
template<typename T>
nlohmann::ordered_json or_null(std::optional<T> const& value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

std::string dump(nlohmann::ordered_json const& value)
{
    // Invalid UTF-8 is replaced rather than thrown on, so a malformed version or error text still
    // yields an event.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}

std::string lifecycle_payload(std::string_view event, std::optional<std::string> const& version,
    std::optional<std::uint64_t> sequence, std::optional<std::string> const& error)
{
    nlohmann::ordered_json payload;
    payload["event"] = event;
    payload["version"] = or_null(version);
    payload["sequence"] = or_null(sequence);
    payload["error"] = or_null(error);
    return dump(payload);
}

std::string download_progress_payload(std::uint64_t downloaded, std::optional<std::uint64_t> total)
{
    nlohmann::ordered_json payload;
    payload["downloaded"] = downloaded;
    payload["total"] = or_null(total);
    return dump(payload);
}

std::string HotswapVersionInfo::to_json() const
{
    nlohmann::ordered_json payload;
    payload["version"] = or_null(version);
    payload["sequence"] = sequence;
    payload["binary_version"] = binary_version;
    payload["active"] = active;
    return dump(payload);
}

std::string json_text(std::string_view text)
{
    return dump(nlohmann::ordered_json(text));
}

}
