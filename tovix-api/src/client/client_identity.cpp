/*
 * Publishes one identity through an atomic pointer: the first init call wins, and readers take no
 * lock. A read before that call gets the defaults, so initialise before anything asks for the
 * identity.
 */
#include "tovix-api/src/client/client_identity.h"

#include <algorithm>
#include <atomic>

namespace tovix::api {

namespace {

std::atomic<ClientIdentity const*> s_identity { nullptr };

}

void init_client_identity(std::string_view identifier, std::string_view version, std::string_view build)
{
    bool valid = !identifier.empty() && std::ranges::all_of(identifier, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
    // Allocated before the exchange; a call that loses it deletes its own copy.
    auto* identity = new ClientIdentity { valid ? std::string(identifier) : "tovix1", std::string(version), std::string(build) };
    ClientIdentity const* expected = nullptr;
    // The first identity lives for the whole process.
    if (!s_identity.compare_exchange_strong(expected, identity))
        delete identity;
}

ClientIdentity const& client_identity()
{
    static ClientIdentity const defaults;
    auto const* identity = s_identity.load();
    return identity ? *identity : defaults;
}

}
