// Bundle signatures: made here with libsodium in both Minisign forms, and by
// Debian's minisign program when it is installed.

#include "updater/minisign.h"

#include "updater/tests/test_signing.h"
#include "updater/tests/test_support.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <string>

namespace tovix::updater {
namespace {

using testing::TempDir;
using testing::TestKey;
using testing::base64;

TEST(Minisign, SignedBundlesVerifyAsTextAndAsBase64)
{
    // sodium_init returns 1 when an earlier test in the same process has already initialised the
    // library, so only a negative result counts as failure.
    ASSERT_GE(sodium_init(), 0);
    TestKey key("KEYID-01");
    std::string bundle = "bundle bytes";
    auto text = key.sign(bundle);
    EXPECT_EQ(verify_bundle_signature(bundle, text, key.public_text()).value(), "seq 7");
    // A signature is also accepted as base64 of the whole text, and white space around it is
    // ignored. In both forms the value returned is the trusted comment.
    EXPECT_EQ(verify_bundle_signature(bundle, "\n  " + base64(text) + "\n\n", key.public_text()).value(), "seq 7");
}

TEST(Minisign, RefusalsNameTheirCause)
{
    ASSERT_GE(sodium_init(), 0);
    TestKey key("KEYID-01");
    TestKey other("KEYID-02");
    // Shares its id with the first key, so its signature gets past the key id comparison and is
    // refused only when the bundle is checked.
    TestKey same_id_other_key("KEYID-01");
    std::string bundle = "bundle bytes";
    auto good = key.sign(bundle);
    auto tampered_comment = good;
    // The replacement has the same length and touches nothing else, so the bundle still matches
    // its signature and only the check over the trusted comment can refuse it.
    tampered_comment.replace(tampered_comment.find("seq 7"), 5, "seq 9");

    // Each row departs from the good input in one respect, so the expected text shows which check
    // refused it.
    struct Case {
        char const* name;
        std::string bundle;
        std::string signature;
        std::string public_key;
        std::string text;
    } const cases[] = {
        { "legacy", bundle, key.sign(bundle, false), key.public_text(), "legacy signatures are not accepted" },
        { "another key id", bundle, other.sign(bundle), key.public_text(), "the signature was made with another key" },
        { "another key, same id", bundle, same_id_other_key.sign(bundle), key.public_text(), "the signature does not match the bundle" },
        { "tampered bundle", bundle + "!", good, key.public_text(), "the signature does not match the bundle" },
        { "tampered comment", bundle, tampered_comment, key.public_text(), "the trusted comment signature does not match" },
        { "not base64", bundle, "not*base64", key.public_text(), "base64 decode failed: invalid base64 text" },
        { "unpadded", bundle, base64(good).substr(0, base64(good).size() - 1), key.public_text(), "base64 decode failed: invalid base64 text" },
        { "not UTF-8", bundle, base64("\xff\xfe"), key.public_text(), "signature is not valid UTF-8: invalid byte sequence" },
        { "three lines", bundle, "untrusted comment: x\nAAAA\ntrusted comment: y\n", key.public_text(), "invalid signature format: expected four lines" },
        { "bad key", bundle, good, "AAAA", "invalid public key: wrong length" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = verify_bundle_signature(c.bundle, c.signature, c.public_key);
        ASSERT_FALSE(refused);
        // Refusals share one prefix, so the table holds only what follows it.
        EXPECT_EQ(refused.error().message(), "signature verification failed: " + c.text);
    }
}

// The format as the reference tool writes it, pre-hashed by default and
// legacy with -l.
TEST(Minisign, SignaturesOfTheMinisignProgramVerify)
{
    TempDir temp;
    auto minisign = testing::MinisignProgram::find(temp.path());
    if (!minisign)
        GTEST_SKIP() << testing::s_minisign_missing;
    // The explicit length of 14 keeps the embedded NUL and the byte after it; built from the
    // literal alone, the string would end at the NUL.
    testing::write_file(temp.path() / "b.tar.gz", std::string("\x1f\x8b tar bytes\0\x01", 14));
    auto public_key = minisign->make_key();
    ASSERT_TRUE(public_key);
    auto signature = minisign->sign("b.tar.gz", "seq 3");
    auto legacy_signature = minisign->sign("b.tar.gz", "seq 3", true);
    ASSERT_TRUE(signature && legacy_signature);
    // Read back from disk so that the bytes verified are the ones the program signed.
    auto bundle = testing::read_file(temp.path() / "b.tar.gz").value();

    EXPECT_EQ(verify_bundle_signature(bundle, *signature, *public_key).value(), "seq 3");
    // The program's legacy signature is genuine, so the refusal comes from its form and not from a
    // mismatch.
    auto legacy = verify_bundle_signature(bundle, *legacy_signature, *public_key);
    ASSERT_FALSE(legacy);
    EXPECT_EQ(legacy.error().message(), "signature verification failed: legacy signatures are not accepted");
}

}
}
