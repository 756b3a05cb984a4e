#pragma once

// The credential store on the Linux kernel key retention service. Each entry
// is a "user" key described as "keyring:<entry>@tovix" in the store's ring
// (the user keyring in the program). The ring is linked into the session
// keyring when the store is created: keys that are only reachable through
// the user keyring are visible but not readable, since reading needs
// possession.
//
// One store is installed process-wide at start-up; the storage operations
// open their entries in it. All calls are blocking system calls, safe from
// any thread.

#include "runtime/result.h"

#include <cstdint>
#include <keyutils.h>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::storage {

class KeyStore {
public:
    static constexpr std::string_view service_name = "tovix";

    // `ring` holds the entries; tests pass a ring of their own.
    static Result<std::shared_ptr<KeyStore>> create(key_serial_t ring = KEY_SPEC_USER_KEYRING);

    // Nothing when the entry does not exist.
    Result<std::optional<std::vector<uint8_t>>> read(std::string_view entry) const;
    // Creates or replaces the entry in one step.
    Result<void> write(std::string_view entry, std::span<uint8_t const> bytes) const;
    // Succeeds also when the entry does not exist.
    Result<void> remove(std::string_view entry) const;

    static std::string description(std::string_view entry);

    key_serial_t ring() const { return m_ring; }

private:
    explicit KeyStore(key_serial_t ring)
        : m_ring(ring)
    {
    }

    key_serial_t m_ring;
};

void set_default_key_store(std::shared_ptr<KeyStore>);
std::shared_ptr<KeyStore> default_key_store();

}
