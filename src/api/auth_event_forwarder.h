#pragma once

// Turns the client's announcements about its session into page events. A
// background renewal that ends the session (401) or meets a ban reaches the
// page as well, so the page can ask for a new sign-in.

#include "src/api/app_error.h"
#include "src/api/session_host.h"

#include <cstdint>
#include <string>
#include <variant>

namespace tovix::api {

namespace auth_event {
struct SessionExpired {
    std::string message;
};
struct Banned {
    BanInfo ban;
};
struct SessionError {
    std::string message;
    uint8_t failure_class { 0 }; // 4: retrying cannot help
};
struct SessionOk {
};
}

using AuthEvent = std::variant<auth_event::SessionExpired, auth_event::Banned, auth_event::SessionError, auth_event::SessionOk>;

void forward_auth_event(SessionHost&, AuthEvent const&);

}
