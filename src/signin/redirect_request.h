#pragma once

// What the browser brings back to the loopback listener at the end of a
// provider sign-in, and the three answers the listener gives it.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tovix::signin {

// The outcome the browser reported; at least one of code and error is set.
struct SignInCallback {
    std::string provider;
    std::optional<std::string> code;
    std::optional<std::string> error;

    // {"provider", "code", "error"} in this order, absent values as null:
    // the payload of "auth:google".
    nlohmann::ordered_json to_json() const;
    bool operator==(SignInCallback const&) const = default;
};

struct RedirectRequest {
    SignInCallback callback;
    // Where the browser is sent on, when the service named a usable place.
    std::optional<std::string> done;
};

// A request head (lossily decoded text) to the callback it carries: "GET"
// exactly, the path "/google" or "/apple", a code or an error in the query.
// Anything else gives nothing.
std::optional<RedirectRequest> parse_redirect_request(std::string_view head);

// http(s) only, at most 500 bytes, no control characters (C0, DEL, C1).
bool check_done_url(std::string_view text);

std::string not_found_response();
std::string close_window_response();
std::string redirect_response(std::string_view location);

// Bytes to UTF-8 text, invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}
