/*
 * Makes the proof key of a sign-in: random bytes shaped as two UUIDs are hashed into the verifier,
 * and the verifier is hashed again into the challenge.
 */
#include "src/signin/pkce.h"

#include "runtime/base64.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <openssl/sha.h>
#include <sys/random.h>

namespace tovix::signin {

namespace {

std::array<std::uint8_t, SHA256_DIGEST_LENGTH> sha256(std::span<std::uint8_t const> bytes)
{
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest {};
    SHA256(bytes.data(), bytes.size(), digest.data());
    return digest;
}

// Sets the version nibble to 4 and the RFC 4122 variant bits.
void make_uuid_v4(std::span<std::uint8_t, 16> uuid)
{
    // Keeps the random low bits: 0xff becomes 0x4f here and 0xbf in byte 8.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
}

}

std::string base64url_no_padding(std::span<std::uint8_t const> bytes)
{
    // A 32-byte digest is 256 bits at 6 bits a character, hence 43 characters.
    return base64_encode(bytes, Base64Alphabet::Url, Base64Form::Unpadded);
}

std::string code_verifier_from_uuids(std::span<std::uint8_t const, 32> uuids)
{
    return base64url_no_padding(sha256(uuids));
}

Result<std::string> new_code_verifier()
{
    std::array<std::uint8_t, 32> uuids {};
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from `filled` until all 32 are there.
    while (filled < uuids.size()) {
        ssize_t got = getrandom(uuids.data() + filled, uuids.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(Error::failed(std::string("system random source failed: ") + std::strerror(errno)));
        }
        filled += static_cast<std::size_t>(got);
    }
    make_uuid_v4(std::span<std::uint8_t, 16>(uuids.data(), 16));
    make_uuid_v4(std::span<std::uint8_t, 16>(uuids.data() + 16, 16));
    auto verifier = code_verifier_from_uuids(uuids);
    std::memset(uuids.data(), 0, uuids.size());
    return verifier;
}

std::string code_challenge(std::string_view verifier)
{
    // Hashes the verifier's characters as they are sent, not the bytes they encode.
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(verifier.data());
    return base64url_no_padding(sha256({ bytes, verifier.size() }));
}

}
