/*
 * Serves generated upload bodies through fresh readers, so one source can be sent or hashed
 * repeatedly from the start. Hashing can be made to fail once, and its attempts are counted across
 * threads.
 */
#pragma once

// Body sources for the streamed-body suites: a pattern of any size that is
// generated, not stored, and counts how often it is hashed.

#include "tovix-api/src/stream/body_source.h"

#include <atomic>
#include <memory>

namespace tovix::api::test_support {

class PatternSource final : public BodySource {
public:
    explicit PatternSource(uint64_t size, bool digest_fails = false)
        : m_size(size)
        , m_digest_fails(digest_fails)
    {
    }
    uint64_t len() const override { return m_size; }
    IoResult<std::unique_ptr<BodyReader>> open() const override { return std::make_unique<Reader>(m_size); }
    IoResult<Sha256Digest> digest() const override
    {
        // Counted before the failure check, so a failed attempt counts too. The exchange clears
        // the flag: the first call fails, the next one hashes.
        m_digests.fetch_add(1);
        if (m_digest_fails.exchange(false))
            return std::unexpected(IoError { IoError::Category::Other, "the disk went away" });
        return sha256_of_reader(std::make_unique<Reader>(m_size));
    }
    int digests() const { return m_digests.load(); }

private:
    struct Reader final : BodyReader {
        explicit Reader(uint64_t left)
            : left(left)
        {
        }
        IoResult<size_t> read(std::span<uint8_t> buffer) override
        {
            // Zero once nothing is left, which ends the body.
            size_t const n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), left));
            // With 1000 bytes left, offset 512 gets 488 * 31 = 15128, stored as 24.
            for (size_t i = 0; i < n; i += 512)
                buffer[i] = static_cast<uint8_t>((left - i) * 31);
            left -= n;
            return n;
        }
        uint64_t left;
    };
    uint64_t m_size;
    mutable std::atomic<bool> m_digest_fails;
    mutable std::atomic<int> m_digests { 0 };
};

}
