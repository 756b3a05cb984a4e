#pragma once

// The device key: an ECDSA P-256 key made by the client, bound to one profile
// id, that signs requests (deterministic nonces, RFC 6979). The secret scalar
// lives only in libgcrypt's secure memory, which is wiped when the signer goes.
// A signer never changes after it is built and may be used from any thread.

#include "tovix-api/src/auth/headers.h"
#include "tovix-api/src/rest/api_error.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct gcry_sexp;

namespace tovix::api {

// The exported form of a signer; `key` is base64url of the 32-byte secret.
// The text is wiped when the record is destroyed.
struct DeviceSigningKey {
    std::string key;
    std::string user_id;

    DeviceSigningKey() = default;
    DeviceSigningKey(std::string key_text, std::string user)
        : key(std::move(key_text))
        , user_id(std::move(user))
    {
    }
    DeviceSigningKey(DeviceSigningKey const&) = default;
    DeviceSigningKey(DeviceSigningKey&&) = default;
    DeviceSigningKey& operator=(DeviceSigningKey const&) = default;
    DeviceSigningKey& operator=(DeviceSigningKey&&) = default;
    ~DeviceSigningKey();

    bool operator==(DeviceSigningKey const&) const = default;
};

struct SignatureParts {
    std::string key_id;
    std::string signature;
    std::string nonce;
    uint64_t timestamp { 0 };
};

enum class SignatureRejection : uint8_t {
    Resign,
    KeyRejected,
    Other,
};

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view bytes);

class RequestSigner {
public:
    ~RequestSigner();
    RequestSigner(RequestSigner const&) = delete;
    RequestSigner& operator=(RequestSigner const&) = delete;

    std::string const& key_id() const { return m_key_id; }
    std::string const& public_key() const { return m_public_key; }
    std::string const& user_id() const { return m_user_id; }

    // The base64url DER signature of SHA-256(message).
    std::string sign_bytes(std::string_view message) const;
    // Signs "b64url(digest)|timestamp|user_id|device_id|nonce" with a fresh nonce.
    SignatureParts sign_message(std::string_view device_id, Sha256Digest const& body_digest, uint64_t timestamp) const;
    // The registration proof over "user_id|key_id|public_key|device_id|challenge".
    std::string sign_challenge(std::string_view device_id, std::string_view challenge) const;

    DeviceSigningKey export_signing_key() const;

private:
    friend std::shared_ptr<RequestSigner const> signer_from_secret(std::span<unsigned char const, 32>, std::string);
    RequestSigner() = default;

    std::string m_key_id;
    std::string m_public_key;
    std::string m_user_id;
    // (private-key (ecc (curve "NIST P-256") (q ...) (d ...))) in secure memory.
    ::gcry_sexp* m_key { nullptr };
};

using SignerHandle = std::shared_ptr<RequestSigner const>;

// A new key from the system's random source, bound to `user_id`.
SignerHandle generate_signing_key(std::string user_id);
// The signer of a stored key, or none when `key` is not a valid secret.
SignerHandle signer_from_stored_key(DeviceSigningKey const&);
// The signer of a 32-byte big-endian secret with 1 <= d < n, else none.
SignerHandle signer_from_secret(std::span<unsigned char const, 32> secret, std::string user_id);

// x-key-id, x-sig, x-timestamp, x-nonce.
ApiResult<HeaderList> signature_headers(SignatureParts const&);

SignatureRejection classify_signature_rejection(std::string_view body);

}
