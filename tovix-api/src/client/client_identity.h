#pragma once

// Who the client is: identifier, version and build, set once at start-up.

#include <string>
#include <string_view>

namespace tovix::api {

struct ClientIdentity {
    std::string identifier { "tovix1" };
    std::string version { "0.0.0" };
    std::string build { "0" };

    bool operator==(ClientIdentity const&) const = default;
};

// Sets the process-wide identity unless it is already set; an identifier that
// is empty or holds anything but 'a'-'z' and '0'-'9' becomes "tovix1".
void init_client_identity(std::string_view identifier, std::string_view version, std::string_view build);

// The set identity, or the defaults when none was set.
ClientIdentity const& client_identity();

}
