/*
 * Checks device signing keys from creation to use: signatures against published vectors, the shape
 * of exported keys, which stored keys are accepted, what a request signature covers, and how the
 * service's rejections are sorted. The helpers turn hex into keys and wrap the expected r and s
 * values the way the signer returns them. Because sign_bytes is deterministic, whole signatures
 * can be compared as strings, and signing an expected message again proves what another method
 * signed.
 */
#include "tovix-api/src/signing/base64url.h"
#include "tovix-api/src/signing/request_signer.h"

#include <gtest/gtest.h>

using namespace tovix::api;

namespace {

// Reads two digits at a time, so "C9AF" becomes the bytes C9 and AF. The input needs an even
// number of digits; a last odd one would become a byte of its own.
std::string from_hex(std::string_view hex)
{
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// Builds the DER form of an ECDSA signature, a SEQUENCE of two INTEGERs, in base64url. One length
// byte is enough: two 33-byte integers with their headers make 70 bytes, below the 128 where DER
// needs a longer length. Leading zero bytes are not stripped, so both inputs must start with a
// non-zero byte.
std::string der_of(std::string_view r_hex, std::string_view s_hex)
{
    auto integer = [](std::string bytes) {
        // DER integers are signed, so a value whose top bit is set gets a zero byte in front to
        // stay positive: one starting with EF grows to 33 bytes, one starting with 01 stays at 32.
        if (static_cast<unsigned char>(bytes[0]) & 0x80)
            bytes.insert(bytes.begin(), '\0');
        return std::string("\x02", 1) + static_cast<char>(bytes.size()) + bytes;
    };
    std::string body = integer(from_hex(r_hex)) + integer(from_hex(s_hex));
    return base64url_encode(std::string("\x30", 1) + static_cast<char>(body.size()) + body);
}

// The hex must give at least 32 bytes, because the fixed-size span reads exactly that many. The
// span points into the local string, which lives until the call has returned.
SignerHandle signer_of_hex(std::string_view hex, std::string user = "user-1")
{
    std::string bytes = from_hex(hex);
    return signer_from_secret(std::span<unsigned char const, 32>(reinterpret_cast<unsigned char const*>(bytes.data()), 32), std::move(user));
}

// RFC 6979, A.2.5 (ECDSA, 256 bits, prime field).
constexpr std::string_view s_rfc_key = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
// The order n of the curve's group; a private key must lie between 1 and n - 1.
constexpr std::string_view s_order_hex = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

}

TEST(RequestSigner, ReproducesTheDeterministicSignaturesOfTheRfcVector)
{
    auto signer = signer_of_hex(s_rfc_key);
    ASSERT_TRUE(signer);
    EXPECT_EQ(signer->sign_bytes("sample"),
        der_of("EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716", "F7C8E4B09974281E6660F77323814EF88F2B36D38C197BF8010494E147E30600"));
    EXPECT_EQ(signer->sign_bytes("test"),
        der_of("F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367", "019D33413B0F0EF00E29FACAAE5CA26933049DB46021A62DE6F1A6BDDD2F42B1"));
    auto spki = base64url_decode(signer->public_key());
    ASSERT_TRUE(spki);
    // The first 27 bytes are the fixed key header, ending in the 04 that marks an uncompressed
    // point; the X and Y coordinates follow, 32 bytes each.
    EXPECT_EQ(spki->substr(27), from_hex("60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
                                         "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299"));
    // The key id is the digest of the decoded key bytes, not of their base64url text.
    auto digest = sha256(*spki);
    EXPECT_EQ(signer->key_id(), base64url_encode(std::span<unsigned char const>(digest)));
}

TEST(RequestSigner, GeneratedKeysHaveFixedShapesAndSurviveExportAndImport)
{
    auto signer = generate_signing_key("profile-7");
    // Unpadded base64url needs four characters for three bytes, rounded up: a 32-byte digest gives
    // 43 and the 91-byte public key gives 122.
    EXPECT_EQ(signer->key_id().size(), 43u);
    EXPECT_EQ(signer->public_key().size(), 122u);
    auto spki = base64url_decode(signer->public_key());
    ASSERT_EQ(spki->size(), 91u);
    EXPECT_EQ(spki->substr(0, 27), from_hex("3059301306072A8648CE3D020106082A8648CE3D030107034200" "04"));

    auto exported = signer->export_signing_key();
    EXPECT_EQ(exported.key.size(), 43u);
    EXPECT_EQ(exported.user_id, "profile-7");
    auto imported = signer_from_stored_key(exported);
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->key_id(), signer->key_id());
    EXPECT_EQ(imported->public_key(), signer->public_key());
    EXPECT_EQ(imported->user_id(), "profile-7");
    EXPECT_NE(generate_signing_key("p")->key_id(), signer->key_id());
}

TEST(RequestSigner, StoredKeysOutsideTheCanonicalFormOrRangeAreRefused)
{
    auto key_of = [](std::string const& bytes) { return DeviceSigningKey { base64url_encode(bytes), "u" }; };
    std::string order = from_hex(s_order_hex);
    std::string order_minus_one = order;
    // The last byte of n is 51 in hex, so subtracting one needs no borrow from the byte before it.
    order_minus_one[31] = static_cast<char>(order_minus_one[31] - 1);
    std::string valid = base64url_encode(from_hex(s_rfc_key));
    struct Case {
        char const* name;
        std::string key;
        bool accepted;
    };
    // A stored key must be exactly 43 characters of the URL alphabet without padding, and its
    // number must be in range. 31 bytes encode to 42 characters and 33 bytes to 44, so both fail
    // on length; zero, n and anything above n have the right length and fail on value.
    Case const cases[] = {
        { "valid", valid, true },
        { "n - 1", key_of(order_minus_one).key, true },
        { "padded", valid + "=", false },
        { "42 characters", valid.substr(0, 42), false },
        { "44 characters", valid + "A", false },
        { "31 bytes", key_of(std::string(31, '\x01')).key, false },
        { "33 bytes", key_of(std::string(33, '\x01')).key, false },
        { "plus sign", "+" + valid.substr(1), false },
        { "slash", "/" + valid.substr(1), false },
        { "zero", key_of(std::string(32, '\0')).key, false },
        { "n", key_of(order).key, false },
        { "above n", key_of(std::string(32, '\xff')).key, false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(signer_from_stored_key({ c.key, "u" }) != nullptr, c.accepted) << c.name;
}

TEST(RequestSigner, RequestSignaturesUseFreshNoncesAndTheDocumentedMessage)
{
    auto signer = signer_of_hex(s_rfc_key, "p1");
    auto empty_digest = sha256("");
    // The signed message joins the body digest, the timestamp, the user id, the first argument and
    // the nonce with '|'. All but the nonce are the same in both calls, so differing signatures
    // show that it is part of the message.
    auto first = signer->sign_message("00000000000000ab", empty_digest, 0);
    auto second = signer->sign_message("00000000000000ab", empty_digest, 0);
    EXPECT_EQ(first.key_id, signer->key_id());
    EXPECT_EQ(first.nonce.size(), 43u);
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_NE(first.signature, second.signature);
    // Deterministic signing makes the message visible through its signature.
    EXPECT_EQ(first.signature,
        signer->sign_bytes("47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU|0|p1|00000000000000ab|" + first.nonce));
    EXPECT_EQ(signer->sign_challenge("dev", "ch-1"),
        signer->sign_bytes("p1|" + signer->key_id() + "|" + signer->public_key() + "|dev|ch-1"));

    auto headers = signature_headers(first);
    ASSERT_TRUE(headers);
    EXPECT_EQ(*headers, (HeaderList { { "x-key-id", first.key_id }, { "x-sig", first.signature }, { "x-timestamp", "0" }, { "x-nonce", first.nonce } }));
    SignatureParts bad = first;
    // A line break cannot stand in a header value, so the whole list is refused with an error.
    bad.nonce = "a\nb";
    EXPECT_EQ(signature_headers(bad).error().display(), "invalid request: failed to parse header value");
}

TEST(RequestSigner, SignatureRejectionsAreClassifiedByExactCode)
{
    // The code must be a JSON string equal to a known one, down to case and spaces; further
    // members such as a title are ignored. A body that is not JSON falls to Other even when its
    // text is a known code.
    std::pair<char const*, SignatureRejection> const cases[] = {
        { R"({"code":"signature_invalid"})", SignatureRejection::KeyRejected },
        { R"({"code":"signature_replayed"})", SignatureRejection::Resign },
        { R"({"code":"signature_clock_drift","title":"x"})", SignatureRejection::Resign },
        { R"({"code":"SIGNATURE_INVALID"})", SignatureRejection::Other },
        { R"({"code":"signature_invalid "})", SignatureRejection::Other },
        { R"({"code":"signature_clock"})", SignatureRejection::Other },
        { R"({"code":5})", SignatureRejection::Other },
        { "signature_invalid", SignatureRejection::Other },
    };
    for (auto const& [body, expected] : cases)
        EXPECT_EQ(classify_signature_rejection(body), expected) << body;
}
