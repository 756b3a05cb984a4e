#include "src/storage/key_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tovix::storage {

namespace {

Error store_error()
{
    // The kernel's per-user quota (20,000 bytes for ordinary users) is
    // easily filled by saved accounts; say so instead of a bare disk message.
    if (errno == EDQUOT)
        return Error::io(std::string("the kernel key store is full (") + std::strerror(errno) + "); remove a saved account to make room");
    return Error::io(std::strerror(errno));
}

std::mutex s_default_lock;
std::shared_ptr<KeyStore> s_default_store;

}

std::string KeyStore::description(std::string_view entry)
{
    std::string text = "keyring:";
    text += entry;
    text += '@';
    text += service_name;
    return text;
}

Result<std::shared_ptr<KeyStore>> KeyStore::create(key_serial_t ring)
{
    if (keyctl_link(ring, KEY_SPEC_SESSION_KEYRING) < 0)
        return fail(Error::io(std::string("failed to init Linux keyring store: ") + std::strerror(errno)));
    return std::shared_ptr<KeyStore>(new KeyStore(ring));
}

Result<std::optional<std::vector<uint8_t>>> KeyStore::read(std::string_view entry) const
{
    auto desc = description(entry);
    // A key unlinked between the search and the read is no longer possessed
    // through the ring, so reading it is refused (EACCES) or finds it revoked;
    // searching again tells that apart from a key that really is unreadable.
    for (int attempt = 0;; ++attempt) {
        long key = keyctl_search(m_ring, "user", desc.c_str(), 0);
        if (key < 0) {
            if (errno == ENOKEY)
                return std::optional<std::vector<uint8_t>> {};
            return fail(store_error());
        }
        void* buffer = nullptr;
        long size = keyctl_read_alloc(static_cast<key_serial_t>(key), &buffer);
        if (size >= 0) {
            auto* bytes = static_cast<uint8_t*>(buffer);
            std::vector<uint8_t> payload(bytes, bytes + size);
            std::free(buffer);
            return std::optional<std::vector<uint8_t>> { std::move(payload) };
        }
        bool removed_meanwhile = errno == ENOKEY || errno == EKEYREVOKED || errno == EACCES;
        if (!removed_meanwhile || attempt == 2)
            return fail(store_error());
    }
}

Result<void> KeyStore::write(std::string_view entry, std::span<uint8_t const> bytes) const
{
    auto desc = description(entry);
    if (add_key("user", desc.c_str(), bytes.data(), bytes.size(), m_ring) < 0)
        return fail(store_error());
    return {};
}

Result<void> KeyStore::remove(std::string_view entry) const
{
    auto desc = description(entry);
    long key = keyctl_search(m_ring, "user", desc.c_str(), 0);
    if (key < 0)
        return errno == ENOKEY ? Result<void> {} : fail(store_error());
    // Unlinking takes the key out of the ring at once; an invalidated key
    // would still be found (as revoked) until the kernel collects it.
    if (keyctl_unlink(static_cast<key_serial_t>(key), m_ring) == 0)
        return {};
    if (errno == ENOENT && keyctl_invalidate(static_cast<key_serial_t>(key)) == 0)
        return {};
    if (errno == ENOKEY || errno == ENOENT)
        return {};
    return fail(store_error());
}

void set_default_key_store(std::shared_ptr<KeyStore> store)
{
    std::lock_guard lock(s_default_lock);
    s_default_store = std::move(store);
}

std::shared_ptr<KeyStore> default_key_store()
{
    std::lock_guard lock(s_default_lock);
    return s_default_store;
}

}
