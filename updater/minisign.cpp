/*
 * Checks a downloaded bundle against a minisign signature and public key with libsodium. The key
 * and the signature text are parsed into fixed-size records first, and each malformed input is
 * refused with its own message. The bundle is then hashed and its signature checked, followed by a
 * second signature that covers the trusted comment. That comment is handed back only when both
 * hold, so a caller may rely on its content.
 */
#include "updater/minisign.h"

#include "updater/store_names.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace tovix::updater {

namespace {

constexpr std::string_view s_untrusted_prefix = "untrusted comment:";
// The closing space belongs to the prefix and is not part of the signed comment.
constexpr std::string_view s_trusted_prefix = "trusted comment: ";
constexpr std::size_t s_key_id_bytes = 8;

// Decoded from 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the Ed25519 key.
struct PublicKey {
    std::array<unsigned char, s_key_id_bytes> key_id;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

// The second line holds 74 bytes: algorithm 2, key id 8, signature 64. The fourth holds the 64
// bytes of the global signature alone.
struct SignatureRecord {
    std::string algorithm;
    std::array<unsigned char, s_key_id_bytes> key_id;
    std::array<unsigned char, crypto_sign_BYTES> signature;
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global_signature;
};

HotswapError refused(std::string message) { return HotswapError::signature(std::move(message)); }

// Standard padded base64 that must use up the whole text.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text)
{
    // Four characters give at most three bytes, and the extra 3 cover a remainder: 56 characters
    // reserve 45 bytes for a 42-byte key.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    char const* end = nullptr;
    // The decoder can stop at a foreign character and still report success, so the end pointer
    // must also reach the end of the text.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0
        || end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

Result<PublicKey, HotswapError> read_public_key(std::string_view text)
{
    auto bytes = decode_base64(trim_white_space(text));
    if (!bytes)
        return fail(refused("invalid public key: not base64"));
    if (bytes->size() != 2 + s_key_id_bytes + crypto_sign_PUBLICKEYBYTES)
        return fail(refused("invalid public key: wrong length"));
    // Keys carry "Ed" even when the signatures made with them carry "ED", so the two markers are
    // not compared.
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return fail(refused("invalid public key: unsupported algorithm"));
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, s_key_id_bytes);
    std::memcpy(key.key.data(), bytes->data() + 2 + s_key_id_bytes, key.key.size());
    return key;
}

// The views point into the given text, which must outlive them. "a\r\nb\n" gives "a" and "b";
// "a\n\n" gives "a" and an empty line.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

Result<SignatureRecord, HotswapError> read_signature(std::string_view text)
{
    auto format_error = [](char const* what) { return refused(std::string("invalid signature format: ") + what); };
    auto lines = lines_of(text);
    // A final new line leaves one empty line behind; nothing else may follow.
    if (lines.size() == 5 && lines[4].empty())
        lines.pop_back();
    if (lines.size() != 4)
        return fail(format_error("expected four lines"));
    if (!lines[0].starts_with(s_untrusted_prefix))
        return fail(format_error("missing untrusted comment"));
    auto signature = decode_base64(lines[1]);
    if (!signature || signature->size() != 2 + s_key_id_bytes + crypto_sign_BYTES)
        return fail(format_error("bad signature line"));
    if (!lines[2].starts_with(s_trusted_prefix))
        return fail(format_error("missing trusted comment"));
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES)
        return fail(format_error("bad global signature line"));

    // The fixed-length copies below depend on the size checks above; without them they could read
    // past the decoded bytes.
    SignatureRecord record;
    record.algorithm.assign(signature->begin(), signature->begin() + 2);
    std::memcpy(record.key_id.data(), signature->data() + 2, s_key_id_bytes);
    std::memcpy(record.signature.data(), signature->data() + 2 + s_key_id_bytes, crypto_sign_BYTES);
    record.trusted_comment = std::string(lines[2].substr(s_trusted_prefix.size()));
    std::memcpy(record.global_signature.data(), global->data(), crypto_sign_BYTES);
    return record;
}

// Accepts the signature file's text as it is, recognised by its first words, or the same text
// wrapped once more in base64.
Result<std::string, HotswapError> signature_text(std::string_view given)
{
    if (given.size() > 17 && given.starts_with(s_untrusted_prefix))
        return std::string(given);
    auto decoded = decode_base64(trim_white_space(given));
    if (!decoded)
        return fail(refused("base64 decode failed: invalid base64 text"));
    std::string text(decoded->begin(), decoded->end());
    if (!is_valid_utf8(text))
        return fail(refused("signature is not valid UTF-8: invalid byte sequence"));
    return text;
}

}

Result<std::string, HotswapError> verify_bundle_signature(std::string_view bundle, std::string_view signature, std::string_view public_key)
{
    // A return of 1 means the library was already started, so only negative values are failures.
    if (sodium_init() < 0)
        return fail(refused("the signature library could not start"));
    auto key = TRY(read_public_key(public_key));
    auto record = TRY(read_signature(TRY(signature_text(signature))));
    // "Ed" signs the bundle itself and "ED" signs its BLAKE2b hash; only the hashed form passes.
    if (record.algorithm == "Ed")
        return fail(refused("legacy signatures are not accepted"));
    if (record.algorithm != "ED")
        return fail(refused("unsupported signature algorithm"));
    // The key id only selects the key and proves nothing, but a mismatch gives a clearer message
    // and spares hashing the bundle.
    if (record.key_id != key.key_id)
        return fail(refused("the signature was made with another key"));

    // The digest must be the full 64 bytes without a key, since that is what the signer signed.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<unsigned char const*>(bundle.data()), bundle.size(), nullptr, 0);
    if (crypto_sign_verify_detached(record.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
        return fail(refused("the signature does not match the bundle"));

    // The global signature covers the 64 raw signature bytes followed by the comment, so 10
    // characters of comment make 74 bytes. This ties the comment to this signature: one copied
    // from another bundle fails.
    std::string signed_comment(reinterpret_cast<char const*>(record.signature.data()), record.signature.size());
    signed_comment += record.trusted_comment;
    if (crypto_sign_verify_detached(record.global_signature.data(), reinterpret_cast<unsigned char const*>(signed_comment.data()),
            signed_comment.size(), key.key.data())
        != 0)
        return fail(refused("the trusted comment signature does not match"));
    return record.trusted_comment;
}

}
