#pragma once

// The rules of the real-time channel that do not touch a socket: the outgoing
// envelope, which incoming texts reach subscribers, the retry delay between
// attempts and the silence check. Kept pure so the loop can be tested on a
// clock the test drives.

#include "tovix-api/src/rest/api_error.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::api {

// One incoming message as subscribers get it.
struct WsMessage {
    std::string message_type;
    nlohmann::json value;
};

// One frame the page asked to send.
struct OutgoingFrame {
    std::string type;
    std::string ref;
    nlohmann::json data;
};

// Largest message and frame accepted from the service.
inline constexpr size_t ws_max_message_bytes = 1024 * 1024;
inline constexpr std::chrono::seconds ws_ping_period { 10 };
inline constexpr std::chrono::seconds ws_max_silence { 35 };
inline constexpr std::chrono::seconds ws_first_retry_delay { 1 };
inline constexpr std::chrono::seconds ws_max_retry_delay { 30 };

// {"data":…,"ref":…,"token":…,"type":…}: members in name order, nested
// objects too, no white space.
std::string ws_envelope(OutgoingFrame const&, std::string_view token);

// A text frame becomes a message only when it is JSON with a string "type".
std::optional<WsMessage> parse_ws_message(std::string_view text);

// The wait between failed attempts: 1, 2, 4, 8, 16, 30, 30, ... seconds.
class RetryDelay {
public:
    std::chrono::seconds current() const { return m_delay; }
    // After a wait of current(): the next wait doubles, up to 30 s.
    void after_wait();
    void reset() { m_delay = ws_first_retry_delay; }

private:
    std::chrono::seconds m_delay { ws_first_retry_delay };
};

// "1s", "30s": a whole number of seconds.
std::string whole_seconds_text(std::chrono::seconds);
// Seconds with up to nine decimals, trailing zeros dropped: "35.25s", "36s".
std::string duration_text(std::chrono::nanoseconds);

// At a ping tick: the error that ends a connection silent for more than 35 s.
std::optional<ApiError> ws_silence_check(std::chrono::steady_clock::time_point last_seen, std::chrono::steady_clock::time_point now);

// "[ws] connection error: {}; retrying in {}"
std::string ws_retry_warning(ApiError const&, std::chrono::seconds delay);
inline constexpr std::string_view ws_auth_warning = "[ws] auth error, waiting for next sign-in";
inline constexpr std::string_view ws_nesting_warning = "[ws] message nested more than 128 levels deep dropped";

}
