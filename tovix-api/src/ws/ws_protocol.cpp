/*
 * Turns outgoing frames into compact JSON text and incoming text into typed messages, and supplies
 * the timing rules and wording for a connection that fails. The retry delay is the one piece of
 * state: its owner reads current(), waits that long, then calls after_wait(). Time points are
 * passed in, so the silence check depends on its arguments alone.
 */
#include "tovix-api/src/ws/ws_protocol.h"

#include "tovix-api/src/json/strict_json.h"

#include <algorithm>

namespace tovix::api {

std::string ws_envelope(OutgoingFrame const& frame, std::string_view token)
{
    // nlohmann's default object is a std::map: members come out in byte order
    // of their names and dump() is compact.
    nlohmann::json envelope = nlohmann::json::object();
    envelope["data"] = frame.data;
    envelope["ref"] = frame.ref;
    envelope["token"] = std::string(token);
    envelope["type"] = frame.type;
    // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would make dump()
    // throw.
    return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<WsMessage> parse_ws_message(std::string_view text)
{
    if (json_nesting_exceeds(text))
        return std::nullopt;
    // With exceptions off, malformed text gives a discarded value instead of a throw.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    auto const type = value.find("type");
    if (type == value.end() || !type->is_string())
        return std::nullopt;
    // Copied out before value is moved from, because type points into value.
    std::string message_type = type->get<std::string>();
    return WsMessage { std::move(message_type), std::move(value) };
}

void RetryDelay::after_wait()
{
    // After 16 s the doubled 32 s is cut to 30 s, where the delay stays until reset().
    m_delay = std::min(m_delay * 2, std::chrono::seconds(ws_max_retry_delay));
}

std::string whole_seconds_text(std::chrono::seconds delay)
{
    return std::to_string(delay.count()) + "s";
}

std::string duration_text(std::chrono::nanoseconds duration)
{
    int64_t const ns = std::max<int64_t>(0, duration.count());
    std::string text = std::to_string(ns / 1'000'000'000);
    int64_t fraction = ns % 1'000'000'000;
    if (fraction != 0) {
        std::string digits = std::to_string(fraction);
        // Padding to nine digits keeps the fraction in its place: 35.05 s leaves 50000000, which
        // becomes 050000000 and, trimmed, "35.05s" rather than "35.5s".
        digits.insert(0, 9 - digits.size(), '0');
        while (!digits.empty() && digits.back() == '0')
            digits.pop_back();
        text += "." + digits;
    }
    return text + "s";
}

std::optional<ApiError> ws_silence_check(std::chrono::steady_clock::time_point last_seen, std::chrono::steady_clock::time_point now)
{
    auto const silent = now - last_seen;
    if (silent <= ws_max_silence)
        return std::nullopt;
    return ApiError::http("WS silent for " + duration_text(silent) + ", reconnecting");
}

std::string ws_retry_warning(ApiError const& error, std::chrono::seconds delay)
{
    return "[ws] connection error: " + error.display() + "; retrying in " + whole_seconds_text(delay);
}

}
