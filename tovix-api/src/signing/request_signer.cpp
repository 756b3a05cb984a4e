/*
 * Builds P-256 device keys with libgcrypt and uses them to sign requests and registration
 * challenges. Generated and stored keys both pass through signer_from_secret, which checks the
 * scalar, derives the public point and sets the key id to the SHA-256 of the encoded public key.
 * Signing joins its fields with '|', hashes the text and returns the DER signature as base64url. A
 * secret that cannot be used yields a null handle, while a failure inside libgcrypt ends the
 * process.
 */
#include "tovix-api/src/signing/request_signer.h"

#include "tovix-api/src/signing/base64url.h"

#include <gcrypt.h>
#include <nlohmann/json.hpp>
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace tovix::api {

namespace {

// The order n of the P-256 group, big-endian.
constexpr std::array<unsigned char, 32> s_order {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51
};

// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING (0 unused bits) 04 ... }
constexpr std::array<unsigned char, 27> s_spki_prefix {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08,
    0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04
};

// Does not return, so the code after a failed check may use the result without testing it again.
[[noreturn]] void crypto_failure(char const* what)
{
    std::fprintf(stderr, "tovix-api: %s\n", what);
    std::abort();
}

// Must run before other libgcrypt calls. The order inside is fixed by the library: the version
// check initialises it, and the secure memory pool has to be set up before initialisation is
// declared finished. Concurrent first callers wait in call_once until the setup is complete.
void ensure_gcrypt()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A host program that has already finished the setup keeps its own settings.
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P))
            return;
        if (!gcry_check_version(GCRYPT_VERSION))
            crypto_failure("libgcrypt is older than the one built against");
        gcry_control(GCRYCTL_SUSPEND_SECMEM_WARN);
        gcry_control(GCRYCTL_INIT_SECMEM, 65536, 0);
        gcry_control(GCRYCTL_RESUME_SECMEM_WARN);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

void os_random(unsigned char* out, size_t size)
{
    size_t done = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted, so each round asks for the
    // rest; on return the whole buffer is filled.
    while (done < size) {
        ssize_t n = getrandom(out + done, size - done, 0);
        if (n > 0)
            done += static_cast<size_t>(n);
    }
}

// 1 <= d < n, without branching on the secret.
bool scalar_in_range(std::span<unsigned char const, 32> d)
{
    // The bytes are compared from the most significant down, and the first difference settles the
    // result. Both values are below 256, so their difference has its top bit set only when it
    // wraps: 0x10 - 0x20 is 0xfffffff0, hence lt = 1. Once `decided` is set, later bytes no longer
    // count. A scalar equal to n never sets `less` and is refused.
    unsigned less = 0, decided = 0, nonzero = 0;
    for (size_t i = 0; i < 32; ++i) {
        unsigned a = d[i], b = s_order[i];
        unsigned lt = (a - b) >> 31 & 1;          // a < b
        unsigned gt = (b - a) >> 31 & 1;          // a > b
        less |= lt & ~decided & 1;
        decided |= (lt | gt);
        nonzero |= a;
    }
    return (less & 1) && nonzero != 0;
}

// Frees the expression at the end of the scope. The default null is fine there, since
// gcry_sexp_release ignores it, so an owner can be declared before the call that fills it.
struct SexpOwner {
    gcry_sexp_t sexp { nullptr };
    ~SexpOwner() { gcry_sexp_release(sexp); }
};

struct MpiOwner {
    gcry_mpi_t mpi { nullptr };
    ~MpiOwner() { gcry_mpi_release(mpi); }
};

// Copies an unsigned MPI into exactly `size` big-endian bytes.
void mpi_to_fixed(gcry_mpi_t value, unsigned char* out, size_t size)
{
    size_t written = 0;
    std::vector<unsigned char> buffer(size + 1);
    if (gcry_mpi_print(GCRYMPI_FMT_USG, buffer.data(), buffer.size(), &written, value) || written > size)
        crypto_failure("P-256 values always fit 32 bytes");
    // The printed number has no leading zero bytes, so it is aligned to the right: a 31-byte value
    // gets one zero in front.
    std::memset(out, 0, size - written);
    std::memcpy(out + size - written, buffer.data(), written);
}

// Writes a DER INTEGER, which is signed and as short as possible. Leading zeros are dropped,
// though one byte is kept even for zero, and a zero is put back when the top bit would make the
// number negative: 00 80 becomes 02 02 00 80. `bytes` must not be empty.
void append_der_integer(std::vector<unsigned char>& out, std::span<unsigned char const> bytes)
{
    size_t start = 0;
    while (start + 1 < bytes.size() && bytes[start] == 0)
        ++start;
    bool pad = bytes[start] & 0x80;
    out.push_back(0x02);
    out.push_back(static_cast<unsigned char>(bytes.size() - start + (pad ? 1 : 0)));
    if (pad)
        out.push_back(0);
    out.insert(out.end(), bytes.begin() + static_cast<long>(start), bytes.end());
}

std::string der_signature(gcry_sexp_t signature)
{
    std::array<unsigned char, 32> r {}, s {};
    for (auto [name, target] : { std::pair { "r", &r }, std::pair { "s", &s } }) {
        SexpOwner token { gcry_sexp_find_token(signature, name, 0) };
        MpiOwner value { token.sexp ? gcry_sexp_nth_mpi(token.sexp, 1, GCRYMPI_FMT_USG) : nullptr };
        if (!value.mpi)
            crypto_failure("ECDSA signatures always hold r and s");
        mpi_to_fixed(value.mpi, target->data(), target->size());
    }
    std::vector<unsigned char> body;
    append_der_integer(body, r);
    append_der_integer(body, s);
    // One length byte is enough: each integer takes at most 2 + 33 bytes, so the body is at most
    // 70, below the 128 where DER needs the long form.
    std::vector<unsigned char> der { 0x30, static_cast<unsigned char>(body.size()) };
    der.insert(der.end(), body.begin(), body.end());
    return base64url_encode(std::span<unsigned char const>(der));
}

// The field order and the separators are part of the signed bytes, so whoever verifies has to
// build the same text. The 4 in the reservation is for the separators.
std::string join_message(std::string_view a, std::string_view b, std::string_view c, std::string_view d, std::string_view e)
{
    std::string message;
    message.reserve(a.size() + b.size() + c.size() + d.size() + e.size() + 4);
    message.append(a).append("|").append(b).append("|").append(c).append("|").append(d).append("|").append(e);
    return message;
}

}

DeviceSigningKey::~DeviceSigningKey()
{
    // A plain memset just before destruction could be optimised away; explicit_bzero is not.
    if (!key.empty())
        explicit_bzero(key.data(), key.size());
}

Sha256Digest sha256(std::string_view bytes)
{
    ensure_gcrypt();
    Sha256Digest digest;
    gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), bytes.data(), bytes.size());
    return digest;
}

RequestSigner::~RequestSigner()
{
    // Secure memory is overwritten when it is released.
    gcry_sexp_release(m_key);
}

SignerHandle signer_from_secret(std::span<unsigned char const, 32> secret, std::string user_id)
{
    ensure_gcrypt();
    // Null is the normal answer for a scalar outside the range, and generate_signing_key relies on
    // it to draw again.
    if (!scalar_in_range(secret))
        return nullptr;
    // Built byte by byte so that the scalar never leaves secure memory.
    MpiOwner d { gcry_mpi_snew(256) };
    // Each step shifts the number by one byte and adds the next: 01 02 gives 1 * 256 + 2 = 258.
    for (unsigned char byte : secret) {
        gcry_mpi_mul_ui(d.mpi, d.mpi, 256);
        gcry_mpi_add_ui(d.mpi, d.mpi, byte);
    }
    SexpOwner bare;
    if (gcry_sexp_build(&bare.sexp, nullptr, "(private-key (ecc (curve \"NIST P-256\") (d %m)))", d.mpi))
        crypto_failure("could not build the P-256 key");
    gcry_ctx_t context = nullptr;
    if (gcry_mpi_ec_new(&context, bare.sexp, nullptr))
        crypto_failure("could not set up P-256");
    // The context computes the public point from d. The last argument asks for a copy, so q
    // outlives the context released next.
    MpiOwner q { gcry_mpi_ec_get_mpi("q", context, 1) };
    gcry_ctx_release(context);
    if (!q.mpi)
        crypto_failure("P-256 public keys always encode to SPKI");
    unsigned int bits = 0;
    auto const* point = static_cast<unsigned char const*>(gcry_mpi_get_opaque(q.mpi, &bits));
    // The uncompressed point is 0x04 followed by 32 bytes of x and 32 of y, 65 in all.
    if (!point || bits != 65 * 8 || point[0] != 0x04)
        crypto_failure("P-256 public keys always encode to SPKI");

    // The 27-byte prefix already ends in the 0x04 marker, so only the 64 coordinate bytes follow
    // it, 91 in total.
    std::array<unsigned char, 91> spki;
    std::memcpy(spki.data(), s_spki_prefix.data(), s_spki_prefix.size());
    std::memcpy(spki.data() + s_spki_prefix.size(), point + 1, 64);

    // The constructor is private and only this function is a friend, which rules out make_shared.
    std::shared_ptr<RequestSigner> signer(new RequestSigner());
    if (gcry_sexp_build(&signer->m_key, nullptr, "(private-key (ecc (curve \"NIST P-256\") (q %m) (d %m)))", q.mpi, d.mpi))
        crypto_failure("could not build the P-256 key");
    std::string spki_bytes(reinterpret_cast<char const*>(spki.data()), spki.size());
    // The id is the hash of the binary encoding, not of its base64url text.
    auto digest = sha256(spki_bytes);
    signer->m_key_id = base64url_encode(std::span<unsigned char const>(digest));
    signer->m_public_key = base64url_encode(std::span<unsigned char const>(spki));
    signer->m_user_id = std::move(user_id);
    return signer;
}

SignerHandle generate_signing_key(std::string user_id)
{
    ensure_gcrypt();
    auto* secret = static_cast<unsigned char*>(gcry_malloc_secure(32));
    if (!secret)
        crypto_failure("out of secure memory");
    SignerHandle signer;
    // Rejection sampling: a draw outside 1..n-1 is discarded, never reduced.
    while (!signer) {
        os_random(secret, 32);
        // `user_id` is copied, not moved, because a rejected draw needs it again in the next
        // round.
        signer = signer_from_secret(std::span<unsigned char const, 32>(secret, 32), user_id);
    }
    gcry_free(secret);
    return signer;
}

SignerHandle signer_from_stored_key(DeviceSigningKey const& stored)
{
    auto decoded = base64url_decode(stored.key);
    if (!decoded)
        return nullptr;
    SignerHandle signer;
    // A wrong length leaves the signer null but does not return early, so the decoded bytes are
    // still wiped below.
    if (decoded->size() == 32)
        signer = signer_from_secret(std::span<unsigned char const, 32>(reinterpret_cast<unsigned char const*>(decoded->data()), 32), stored.user_id);
    explicit_bzero(decoded->data(), decoded->size());
    return signer;
}

std::string RequestSigner::sign_bytes(std::string_view message) const
{
    auto digest = sha256(message);
    SexpOwner data;
    // With rfc6979 the per-signature secret is derived from the key and the digest, so the same
    // message gives the same signature. `%b` takes an int length and then the pointer.
    if (gcry_sexp_build(&data.sexp, nullptr, "(data (flags rfc6979) (hash sha256 %b))", static_cast<int>(digest.size()), digest.data()))
        crypto_failure("could not build the data to sign");
    SexpOwner signature;
    if (gcry_pk_sign(&signature.sexp, data.sexp, m_key))
        crypto_failure("ECDSA signing failed");
    return der_signature(signature.sexp);
}

// The nonce and timestamp that were signed are returned in the parts, since a verifier needs both
// to rebuild the message. The random nonce makes two otherwise identical requests differ.
SignatureParts RequestSigner::sign_message(std::string_view device_id, Sha256Digest const& body_digest, uint64_t timestamp) const
{
    std::array<unsigned char, 32> nonce;
    os_random(nonce.data(), nonce.size());
    SignatureParts parts;
    parts.key_id = m_key_id;
    parts.nonce = base64url_encode(std::span<unsigned char const>(nonce));
    parts.timestamp = timestamp;
    parts.signature = sign_bytes(join_message(base64url_encode(std::span<unsigned char const>(body_digest)),
        std::to_string(timestamp), m_user_id, device_id, parts.nonce));
    return parts;
}

// Neither a nonce nor a timestamp goes in: for one device id the challenge is the only part that
// varies, and repeating it repeats the signature.
std::string RequestSigner::sign_challenge(std::string_view device_id, std::string_view challenge) const
{
    return sign_bytes(join_message(m_user_id, m_key_id, m_public_key, device_id, challenge));
}

DeviceSigningKey RequestSigner::export_signing_key() const
{
    SexpOwner token { gcry_sexp_find_token(m_key, "d", 0) };
    MpiOwner d { token.sexp ? gcry_sexp_nth_mpi(token.sexp, 1, GCRYMPI_FMT_USG) : nullptr };
    if (!d.mpi)
        crypto_failure("device keys always hold their secret");
    auto* bytes = static_cast<unsigned char*>(gcry_malloc_secure(32));
    if (!bytes)
        crypto_failure("out of secure memory");
    // The fixed width keeps leading zeros; signer_from_stored_key refuses a secret that does not
    // decode to exactly 32 bytes.
    mpi_to_fixed(d.mpi, bytes, 32);
    DeviceSigningKey exported { base64url_encode(std::span<unsigned char const>(bytes, 32)), m_user_id };
    gcry_free(bytes);
    return exported;
}

ApiResult<HeaderList> signature_headers(SignatureParts const& parts)
{
    HeaderList list {
        { "x-key-id", parts.key_id },
        { "x-sig", parts.signature },
        { "x-timestamp", std::to_string(parts.timestamp) },
        { "x-nonce", parts.nonce },
    };
    // SignatureParts can be filled by any caller, so every value is checked, and one bad value
    // means no headers at all.
    for (auto const& pair : list) {
        if (!check_header_value(pair.value))
            return std::unexpected(ApiError::invalid_request("failed to parse header value"));
    }
    return list;
}

SignatureRejection classify_signature_rejection(std::string_view body)
{
    // Exceptions are off, so malformed JSON gives a discarded value, which is not an object and
    // ends as Other.
    auto document = nlohmann::json::parse(body, nullptr, false);
    if (!document.is_object())
        return SignatureRejection::Other;
    auto code = document.find("code");
    // Both tests must come before get_ref, which throws when the value is not a string.
    if (code == document.end() || !code->is_string())
        return SignatureRejection::Other;
    auto const& text = code->get_ref<std::string const&>();
    if (text == "signature_replayed" || text == "signature_clock_drift")
        return SignatureRejection::Resign;
    if (text == "signature_invalid")
        return SignatureRejection::KeyRejected;
    return SignatureRejection::Other;
}

}
