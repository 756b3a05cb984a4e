/*
 * Pins the byte layout of the stored session, signing-key, device and account records, and what
 * their decoders accept or refuse. Expected bytes are written as layout text, hex pairs mixed with
 * quoted characters, which bytes_of turns into bytes; hex turns bytes back into text, so a
 * mismatch prints readably. The encoding tests compare against such layouts, while the decoding
 * tests mostly run tables that pair a layout with a record or an exact error text. Random round
 * trips and truncated input close the set. Small builders supply the records and layouts that
 * several tests share.
 */
#include "src/storage/device_info_codec.h"
#include "src/storage/saved_account_codec.h"
#include "src/storage/session_codec.h"
#include "src/storage/tests/test_bytes.h"

#include <gtest/gtest.h>
#include <random>

namespace tovix::storage {
namespace {

using test::bytes_of;
using test::hex;

// Fills every optional part, so its encoding shows each nested map. The 143 bytes asserted below
// depend on these exact texts.
StoredSession restricted_session()
{
    return { { "a@b.c", "42", "rt" }, StoredToken { "h.p.s", 1700000000, restriction::AgeVerification { VerificationRegion::Us, "x" } } };
}

// build_id stays empty and encodes as a lone a0 at the end. The device size of 234 bytes asserted
// below is the sum over these exact texts, so a longer or shorter one moves that number.
DeviceInfo default_shape_device()
{
    DeviceInfo info;
    info.device_type = 2;
    info.device_id = "0123456789abcdef";
    info.os = "Linux";
    info.screen_resolution = "00x00";
    info.total_ram = "0";
    info.advertising_id = "12345678-1234-4234-8234-123456789abc";
    info.device_model = "PC";
    info.manufacturer = "unknown";
    info.timezone = "UTC";
    info.locale = "en_US";
    info.accept_language = "en-US";
    return info;
}

// Encodes a restriction on its own, without the session and token maps around it, so that a layout
// covers just the union's bytes.
std::vector<uint8_t> restriction_bytes(Restriction const& r)
{
    MsgpackWriter out;
    write_restriction(out, r);
    return out.take();
}

TEST(StoredRecordEncoding, MatchesTheDocumentedBytes)
{
    // 1700000000 is 0x6553f100, too big for two bytes, hence ce and four bytes. A short string's
    // marker is a0 plus its length: "credentials" has 11 characters, so it starts with ab and
    // takes 12 bytes.
    auto full = encode_stored_session(restricted_session());
    EXPECT_EQ(hex(full), hex(bytes_of(R"(82 ab"credentials" 83 a5"email" a5"a@b.c" aa"profile_id" a2"42" aa"auth_token" a2"rt" )"
                              R"(a5"token" 83 aa"session_id" a5"h.p.s" aa"expires_at" ce 65 53 f1 00 ab"restriction" )"
                              R"(81 af"AgeVerification" 82 a6"region" a2"Us" a6"reason" a1"x")")));
    EXPECT_EQ(full.size(), 143u);

    // Absent values keep their keys and are written as nil, c0. The 59 bytes are 14 up to and
    // including the credentials map's marker, 38 for its three fields and 7 for the token key with
    // its nil.
    auto bare = encode_stored_session({ { "a@b.c", std::nullopt, "rt" }, std::nullopt });
    EXPECT_EQ(hex(bare), hex(bytes_of(R"(82 ab"credentials" 83 a5"email" a5"a@b.c" aa"profile_id" c0 aa"auth_token" a2"rt" a5"token" c0)")));
    EXPECT_EQ(bare.size(), 59u);

    StoredSession plain_token { { "e", "1", "r" }, StoredToken { "t", 200, std::nullopt } };
    auto plain = encode_stored_session(plain_token);
    auto token_part = bytes_of(R"(83 aa"session_id" a1"t" aa"expires_at" cc c8 ab"restriction" c0)");
    // Only the tail is compared, since the token is the last field. 200 is above 127, the largest
    // single-byte integer, and so takes cc and one more byte.
    EXPECT_EQ(hex({ plain.end() - token_part.size(), plain.end() }), hex(token_part));

    // The variant without data is a bare string; the others are a one-entry map from the variant's
    // name to its content.
    EXPECT_EQ(hex(restriction_bytes(restriction::TrustVendorRejected {})), hex(bytes_of(R"(b3"TrustVendorRejected")")));
    EXPECT_EQ(hex(restriction_bytes(restriction::Other { "" })), hex(bytes_of(R"(81 a5"Other" a0)")));
    EXPECT_EQ(hex(restriction_bytes(restriction::TimedBan {})),
        hex(bytes_of(R"(81 a8"TimedBan" 84 aa"expiryTime" c0 a6"reason" c0 a9"subReason" c0 ab"isAutomated" c2)")));
    // -33 is one below the smallest single-byte value, -32, so it needs d0 and the byte df, which
    // is 223 - 256.
    EXPECT_EQ(hex(restriction_bytes(restriction::TimedBan { { -33, "spam", std::nullopt, true } })),
        hex(bytes_of(R"(81 a8"TimedBan" 84 aa"expiryTime" d0 df a6"reason" a4"spam" a9"subReason" c0 ab"isAutomated" c3)")));

    // 32 bytes are 256 bits, and at 6 bits a character that rounds up to 43. This is past the 31
    // characters a one-byte string header can count, hence d9 and the length 2b.
    auto key = encode_signing_key({ std::string(43, 'A'), "42" });
    EXPECT_EQ(hex(key), hex(bytes_of(R"(82 a3"key" d9 2b ")" + std::string(43, 'A') + R"(" a7"user_id" a2"42")")));
}

TEST(StoredRecordEncoding, IntegersTakeTheShortestForm)
{
    struct Case {
        int64_t value;
        bool is_signed;
        char const* bytes;
    };
    // The values sit at the edges of the integer widths: 65535 still fits cd, 65536 needs ce, and
    // 4294967296, which is 2 to the 32nd, is the first to need cf. On the negative side -32 takes
    // one byte and -33 two. Zero passed to write_int must give 00, not a signed form.
    Case const cases[] = {
        { 127, false, "7f" }, { 200, false, "cc c8" }, { 65535, false, "cd ff ff" }, { 65536, false, "ce 00 01 00 00" },
        { 4294967296, false, "cf 00 00 00 01 00 00 00 00" }, { -1, true, "ff" }, { -32, true, "e0" }, { -33, true, "d0 df" },
        { -129, true, "d1 ff 7f" }, { -32769, true, "d2 ff ff 7f ff" }, { -2147483649, true, "d3 ff ff ff ff 7f ff ff ff" },
        { 0, true, "00" },
    };
    for (auto const& c : cases) {
        MsgpackWriter out;
        if (c.is_signed)
            out.write_int(c.value);
        else
            out.write_uint(static_cast<uint64_t>(c.value));
        EXPECT_EQ(hex(out.bytes()), c.bytes) << c.value;
    }
    // Three strings back to back. The first has a one-byte header, a0 plus 31, and ends at offset
    // 31. The second needs d9 and a length byte, at offsets 32 and 33, and ends at 65. The length
    // 256 no longer fits one byte, so da 01 00 follows at 66.
    MsgpackWriter strings;
    strings.write_str(std::string(31, 'a'));
    strings.write_str(std::string(32, 'a'));
    strings.write_str(std::string(256, 'a'));
    auto const& b = strings.bytes();
    EXPECT_EQ(b[0], 0xbf);
    EXPECT_EQ(b[32], 0xd9);
    EXPECT_EQ(b[33], 32);
    EXPECT_EQ(hex({ b.begin() + 66, b.begin() + 69 }), "da 01 00");
}

TEST(StoredRecordEncoding, DeviceInfoAndAccountIndex)
{
    auto device = encode_device_info(default_shape_device());
    EXPECT_EQ(device.size(), 234u);
    auto start = bytes_of(R"(8c ab"device_type" 02 a9"device_id" b0"0123456789abcdef" a2"os" a5"Linux" b1"screen_resolution" a5"00x00")");
    // Only the two ends are spelled out; the total size covers the fields between them.
    EXPECT_EQ(hex({ device.begin(), device.begin() + start.size() }), hex(start));
    auto end = bytes_of(R"(a8"build_id" a0)");
    EXPECT_EQ(hex({ device.end() - end.size(), device.end() }), hex(end));
    // The advertising id has 36 characters, 0x24, which makes it the one text here with a two-byte
    // header.
    EXPECT_NE(hex(device).find(hex(bytes_of(R"(ae"advertising_id" d9 24)"))), std::string::npos);

    // The account list uses camel case keys, unlike the snake case of the device record. The
    // marker is 90 plus the number of accounts, so one gives 91 and none gives 90.
    EXPECT_EQ(hex(encode_account_index({ { "p", "e", 200 } })),
        hex(bytes_of(R"(91 83 a9"profileId" a1"p" a5"email" a1"e" aa"lastUsedAt" cc c8)")));
    auto index = encode_account_index({ { "42", "a@b.c", 1700000000 } });
    EXPECT_EQ(index.size(), 43u);
    EXPECT_EQ(hex(encode_account_index({})), "90");

    SavedAccount account { restricted_session(), default_shape_device() };
    auto saved = encode_saved_account(account);
    // Nested records must appear byte for byte as their own encoders write them, so the expected
    // value is put together from those outputs.
    auto expected = bytes_of(R"(82 a7"session")");
    auto session = encode_stored_session(account.session);
    expected.insert(expected.end(), session.begin(), session.end());
    auto device_key = bytes_of(R"(a6"device")");
    expected.insert(expected.end(), device_key.begin(), device_key.end());
    expected.insert(expected.end(), device.begin(), device.end());
    EXPECT_EQ(hex(saved), hex(expected));
}

// One stored value and what reading it must give: the record (compared by
// its canonical encoding) or the exact error text.
struct SessionCase {
    // Printed on failure, because one loop checks all the cases and a source position alone would
    // not tell them apart.
    char const* name;
    std::string bytes;
    // Must be set when error is null, as the loop dereferences it then.
    std::optional<StoredSession> expected;
    // Null means the bytes must decode; otherwise the whole message must match.
    char const* error;
};

// Returns layout text, not bytes, so cases can splice it into larger layouts before bytes_of runs.
// It spells the same credentials as credentials_only and with_restriction.
std::string credentials_map() { return R"(83 a5"email" a1"e" aa"profile_id" a1"7" aa"auth_token" a1"r")"; }
StoredSession credentials_only() { return { { "e", "7", "r" }, std::nullopt }; }

// The record that token_with's layout stands for: session id "t", expiry 5 and the given
// restriction. The two have to change together.
StoredSession with_restriction(Restriction r)
{
    return { { "e", "7", "r" }, StoredToken { "t", 5, std::move(r) } };
}

// The caller supplies the restriction's layout, which completes the record as its last field. The
// map counts 82 and 83 are fixed, so the text should hold one value.
std::string token_with(std::string restriction)
{
    return R"(82 ab"credentials" )" + credentials_map() + R"( a5"token" 83 aa"session_id" a1"t" aa"expires_at" 05 ab"restriction" )" + restriction;
}

// Restrictions are stored under the variant's name but also read by index, in the order of the
// variant's alternatives: 02 is TrustVendorRejected, 01 a timed ban, and 04 is past the end.
// TrustVendorRejected may stand without a map; a timed ban or an age verification may not. A map
// must hold one entry, and the message for a wrong count repeats the count found, 2 for 82 and 0
// for 80. Regions are read by index too, so 03 is Us.
TEST(StoredSessionDecoding, LenientFormsAndExactErrors)
{
    using namespace restriction;
    std::string const cred = credentials_map();
    // A record may be a map, keyed by name or by field position, or an array in field order.
    // Position 00 is credentials and 01 the token; 07 names no field, so its value is skipped. The
    // key c4 0b is binary data of 11 bytes spelling the name. A session array may stop after the
    // credentials, while credentials need all 3 elements; ban details accept 3 of 4 and leave the
    // flag false. Input that ends before a marker and input that ends after one give different
    // texts: d9 without its length byte counts as data.
    SessionCase const cases[] = {
        { "token key missing", "81 ab\"credentials\" " + cred, credentials_only(), nullptr },
        { "array of credentials only", "91 " + cred, credentials_only(), nullptr },
        { "empty array", "90", std::nullopt, "invalid length 0, expected struct StoredSession with 2 elements" },
        { "extra nested key skipped", "83 a5\"extra\" 81 a1\"k\" 91 c0 ab\"credentials\" " + cred + " a5\"token\" c0", credentials_only(), nullptr },
        { "duplicate token", "83 ab\"credentials\" " + cred + " a5\"token\" c0 a5\"token\" c0", std::nullopt, "duplicate field `token`" },
        { "integer keys", "82 00 " + cred + " 01 c0", credentials_only(), nullptr },
        { "binary key", "81 c4 0b \"credentials\" " + cred, credentials_only(), nullptr },
        { "key position past the end skipped", "82 00 " + cred + " 07 c3", credentials_only(), nullptr },
        { "signed key refused", "81 d0 00 c0", std::nullopt, "invalid type: integer `0`, expected field identifier" },
        { "nil key refused", "81 c0 c0", std::nullopt, "invalid type: unit value, expected field identifier" },
        { "credentials of 2", "81 ab\"credentials\" 92 a1\"e\" a1\"7\"", std::nullopt, "invalid length 2, expected struct Credentials with 3 elements" },
        { "credentials missing auth_token", "81 ab\"credentials\" 81 a5\"email\" a1\"e\"", std::nullopt, "missing field `auth_token`" },
        { "nil record", "c0", std::nullopt, "invalid type: unit value, expected struct StoredSession" },
        { "string record", "a1\"x\"", std::nullopt, "invalid type: string \"x\", expected struct StoredSession" },
        { "binary record", "c4 00", std::nullopt, "invalid type: byte array, expected struct StoredSession" },
        { "too many elements", "93 " + cred + " c0 c0", std::nullopt, "array had incorrect length, expected 2" },
        { "trailing bytes ignored", "91 " + cred + " c1 ff ff", credentials_only(), nullptr },
        { "truncated at a marker", "82 ab\"credentials\"", std::nullopt, "IO error while reading marker: failed to fill whole buffer" },
        { "truncated inside data", "81 ab\"credentials\" 83 a5\"email\" a5 61 62", std::nullopt, "IO error while reading data: failed to fill whole buffer" },
        { "truncated length", "81 ab\"credentials\" 83 a5\"email\" d9", std::nullopt, "IO error while reading data: failed to fill whole buffer" },
        { "reserved marker", "c1", std::nullopt, "wrong msgpack marker Reserved" },
        { "text as binary", "91 93 c4 01 \"e\" a1\"7\" a1\"r\"", credentials_only(), nullptr },
        { "invalid utf8", "91 93 a1 ff a1\"7\" a1\"r\"", std::nullopt, "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0" },
        { "incomplete utf8", "91 93 a2 61 e2 a1\"7\" a1\"r\"", std::nullopt, "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1" },
        { "binary not utf8", "91 93 c4 01 ff a1\"7\" a1\"r\"", std::nullopt, "invalid value: byte array, expected a string" },
        { "expires_at from int 8", token_with("c0"), StoredSession { { "e", "7", "r" }, StoredToken { "t", 5, std::nullopt } }, nullptr },
        // Restrictions.
        { "trust vendor as string", token_with(R"(b3"TrustVendorRejected")"), with_restriction(TrustVendorRejected {}), nullptr },
        { "trust vendor by index", token_with("02"), with_restriction(TrustVendorRejected {}), nullptr },
        { "trust vendor as map with nil", token_with(R"(81 b3"TrustVendorRejected" c0)"), with_restriction(TrustVendorRejected {}), nullptr },
        { "trust vendor as map with 0", token_with(R"(81 b3"TrustVendorRejected" 00)"), std::nullopt, "wrong msgpack marker FixPos(0)" },
        { "timed ban as string", token_with(R"(a8"TimedBan")"), std::nullopt, "invalid type: unit variant, expected newtype variant" },
        { "age verification as string", token_with(R"(af"AgeVerification")"), std::nullopt, "invalid type: unit variant, expected struct variant" },
        { "timed ban empty map", token_with(R"(81 a8"TimedBan" 80)"), with_restriction(TimedBan {}), nullptr },
        { "ban details of 3", token_with(R"(81 a8"TimedBan" 93 d0 df a4"spam" c0)"), with_restriction(TimedBan { { -33, "spam", std::nullopt, false } }), nullptr },
        { "ban details of 2", token_with(R"(81 a8"TimedBan" 92 c0 c0)"), std::nullopt, "invalid length 2, expected struct BanDetails with 4 elements" },
        { "ban by index", token_with(R"(81 01 81 ab"isAutomated" c3)"), with_restriction(TimedBan { { std::nullopt, std::nullopt, std::nullopt, true } }), nullptr },
        { "age verification as array", token_with(R"(81 af"AgeVerification" 92 a2"Br" a1"x")"), with_restriction(AgeVerification { VerificationRegion::Br, "x" }), nullptr },
        { "region by index", token_with(R"(81 af"AgeVerification" 92 03 a1"x")"), with_restriction(AgeVerification { VerificationRegion::Us, "x" }), nullptr },
        { "region index past the end", token_with(R"(81 af"AgeVerification" 92 05 a1"x")"), std::nullopt, "invalid value: integer `5`, expected variant index 0 <= i < 5" },
        { "restriction index past the end", token_with("81 04 c0"), std::nullopt, "invalid value: integer `4`, expected variant index 0 <= i < 4" },
        { "age verification without reason", token_with(R"(81 af"AgeVerification" 81 a6"region" a2"Uk")"), std::nullopt, "missing field `reason`" },
        { "age fields of 1", token_with(R"(81 af"AgeVerification" 91 a2"Uk")"), std::nullopt, "invalid length 1, expected struct variant Restriction::AgeVerification with 2 elements" },
        { "union map of two", token_with(R"(82 a5"Other" a0 a5"Other" a0)"), std::nullopt, "array had incorrect length, expected 2" },
        { "union map of none", token_with("80"), std::nullopt, "array had incorrect length, expected 0" },
        { "variant in another case", token_with(R"(81 a5"other" a0)"), std::nullopt,
            "unknown variant `other`, expected one of `AgeVerification`, `TimedBan`, `TrustVendorRejected`, `Other`" },
        { "other with text", token_with(R"(81 a5"Other" a3"abc")"), with_restriction(Other { "abc" }), nullptr },
        { "negative expiry refused", R"(82 ab"credentials" )" + cred + R"( a5"token" 92 a1"t" ff)", std::nullopt, "invalid value: integer `-1`, expected u64" },
        { "float expiry refused", R"(82 ab"credentials" )" + cred + R"( a5"token" 92 a1"t" cb 3f f8 00 00 00 00 00 00)", std::nullopt,
            "invalid type: floating point `1.5`, expected u64" },
        { "expiry time too big", token_with(R"(81 a8"TimedBan" 81 aa"expiryTime" cf ff ff ff ff ff ff ff ff)"), std::nullopt,
            "invalid value: integer `18446744073709551615`, expected i64" },
        { "flag not boolean", token_with(R"(81 a8"TimedBan" 81 ab"isAutomated" 01)"), std::nullopt, "invalid type: integer `1`, expected a boolean" },
    };
    for (auto const& c : cases) {
        auto bytes = bytes_of(c.bytes);
        auto decoded = decode_stored_session(bytes);
        if (c.error) {
            // ASSERT leaves the test at the first case that decodes against expectation, before
            // error() is asked of a successful result. The cases after it do not run then.
            ASSERT_FALSE(decoded.has_value()) << c.name;
            EXPECT_EQ(decoded.error().message(), c.error) << c.name;
        } else {
            // gtest evaluates the streamed text only when the assertion fails, so error() is not
            // reached for a record that decoded.
            ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().message();
            EXPECT_EQ(*decoded, *c.expected) << c.name;
        }
    }
}

// Depth 2 gives "91 91 c0": every array holds one element, and the innermost holds nil.
std::string nested_arrays(int depth)
{
    std::string layout;
    for (int i = 0; i < depth; ++i)
        layout += "91 ";
    return layout + "c0";
}

TEST(StoredSessionDecoding, NestingBudget)
{
    // The record's own map takes one unit; 1022 more containers still fit.
    auto fits = bytes_of("82 a1\"x\" " + nested_arrays(1022) + " ab\"credentials\" " + credentials_map());
    // At the deepest point 1023 containers are open. The credentials map comes after that value
    // and is still read, so skipping a value has to give its units back to the budget.
    EXPECT_TRUE(decode_stored_session(fits).has_value());
    // One array more makes 1024 open containers with the record's own map, which is the first
    // depth to be refused.
    auto too_deep = bytes_of("82 a1\"x\" " + nested_arrays(1023) + " ab\"credentials\" " + credentials_map());
    auto decoded = decode_stored_session(too_deep);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), "depth limit exceeded");
    // 100000 bytes that each open a one-entry map, nested far beyond the budget. Only the failure
    // is asserted, not its reason.
    auto deep_maps = std::vector<uint8_t>(100000, 0x81);
    EXPECT_FALSE(decode_stored_session(deep_maps).has_value());
}

TEST(DeviceInfoDecoding, LenientFormsAndExactErrors)
{
    auto info = default_shape_device();
    // A non-empty value, so that losing the field shows in the comparisons.
    info.build_id = "b1";
    auto fields_of = [&](DeviceInfo const& d) {
        MsgpackWriter out;
        encode_device_info(d, out, RecordForm::Array);
        return out.take();
    };
    auto array = fields_of(info);
    // 0x90 plus 12 fields. The edits below change the element count by overwriting this single
    // byte, which works because counts up to 15 fit in it.
    ASSERT_EQ(array[0], 0x9c);

    // Array of 11: drop build_id.
    auto eleven = array;
    eleven[0] = 0x9b;
    // "b1" is encoded as a2 62 31, so the last three bytes are the whole field.
    eleven.resize(eleven.size() - 3);
    auto read = decode_device_info(eleven);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    auto without_build = info;
    // build_id is the one field that may be left out, and it then reads as empty. The map cases
    // below expect the same record.
    without_build.build_id.clear();
    EXPECT_EQ(*read, without_build);

    auto twelve = decode_device_info(array);
    ASSERT_TRUE(twelve.has_value());
    EXPECT_EQ(*twelve, info);

    // Map with the keys in reverse order, an extra key, no build_id.
    MsgpackWriter reversed;
    // Twelve entries: the unknown key, ten texts and device_type. The unknown key's value is a map
    // that holds an array, so skipping it must consume the nested content too, or the keys after
    // it would be read from the wrong place.
    reversed.write_map_header(12);
    reversed.write_str("future_field");
    reversed.write_map_header(1);
    reversed.write_str("a");
    reversed.write_array_header(0);
    char const* names[] = { "accept_language", "locale", "timezone", "manufacturer", "device_model", "advertising_id", "total_ram",
        "screen_resolution", "os", "device_id" };
    // Runs parallel to names: index i must refer to the same field in both.
    std::string const* values[] = { &info.accept_language, &info.locale, &info.timezone, &info.manufacturer, &info.device_model,
        &info.advertising_id, &info.total_ram, &info.screen_resolution, &info.os, &info.device_id };
    for (size_t i = 0; i < 10; ++i) {
        reversed.write_str(names[i]);
        reversed.write_str(*values[i]);
    }
    reversed.write_str("device_type");
    reversed.write_uint(info.device_type);
    auto reversed_read = decode_device_info(reversed.bytes());
    ASSERT_TRUE(reversed_read.has_value()) << reversed_read.error().message();
    EXPECT_EQ(*reversed_read, without_build);

    struct Case {
        char const* name;
        std::string bytes;
        char const* error; // nullptr: decodes to `without_build` with device_type 2
    };
    // Builds a map of 11 entries without build_id. The field to leave out is renamed rather than
    // removed, so the count 8b stays right and the decoder has to skip an unknown key before it
    // reports the missing one. An empty skip matches no key and gives the complete map.
    auto map_without = [&](std::string_view skip, std::string device_type = "02") {
        std::string layout = "8b ";
        char const* order[] = { "device_type", "device_id", "os", "screen_resolution", "total_ram", "advertising_id", "device_model",
            "manufacturer", "timezone", "locale", "accept_language" };
        // The first entry is null because device_type is not text; the loop takes its layout from
        // the parameter instead and never dereferences this slot.
        std::string const* texts[] = { nullptr, &info.device_id, &info.os, &info.screen_resolution, &info.total_ram, &info.advertising_id,
            &info.device_model, &info.manufacturer, &info.timezone, &info.locale, &info.accept_language };
        for (size_t i = 0; i < 11; ++i) {
            std::string key = order[i];
            if (key == skip)
                key = "unknown_" + key;
            MsgpackWriter k;
            k.write_str(key);
            layout += hex(k.bytes()) + " ";
            if (i == 0) {
                layout += device_type + " ";
            } else {
                MsgpackWriter v;
                v.write_str(*texts[i]);
                layout += hex(v.bytes()) + " ";
            }
        }
        return layout;
    };
    // Changes only the announced count. With 10 the last two fields remain as unread bytes; with
    // 13 the caller appends one more element so that the count is met.
    auto array_of = [&](size_t count) {
        auto bytes = array;
        bytes[0] = static_cast<uint8_t>(0x90 | count);
        return hex(bytes);
    };
    // An integer's value decides, not its width: cd 00 02 is 2 spread over three bytes and is
    // accepted, while cd 01 00 is 256 and exceeds a u8. The duplicate key case needs no other
    // fields, since the repeated key is reported ahead of the missing ones.
    Case const cases[] = {
        { "map without build_id", map_without(""), nullptr },
        { "map with device_type as uint 16", map_without("", "cd 00 02"), nullptr },
        { "device_type 256", map_without("", "cd 01 00"), "invalid value: integer `256`, expected u8" },
        { "device_type negative", map_without("", "ff"), "invalid value: integer `-1`, expected u8" },
        { "map without locale", map_without("locale"), "missing field `locale`" },
        { "map without device_id", map_without("device_id"), "missing field `device_id`" },
        { "array of 10", array_of(10), "invalid length 10, expected struct DeviceInfo with 12 elements" },
        { "array of 13", array_of(13) + " a0", "array had incorrect length, expected 12" },
        { "string", "a1\"x\"", "invalid type: string \"x\", expected struct DeviceInfo" },
        { "duplicate key", "82 a2\"os\" a0 a2\"os\" a0", "duplicate field `os`" },
    };
    for (auto const& c : cases) {
        auto decoded = decode_device_info(bytes_of(c.bytes));
        if (c.error) {
            ASSERT_FALSE(decoded.has_value()) << c.name;
            EXPECT_EQ(decoded.error().message(), c.error) << c.name;
        } else {
            ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().message();
            EXPECT_EQ(*decoded, without_build) << c.name;
        }
    }
}

TEST(SavedAccountDecoding, ArrayFormsUnknownKeysAndLengths)
{
    SavedAccount account { restricted_session(), default_shape_device() };
    auto session = hex(encode_stored_session(account.session));
    auto device = hex(encode_device_info(account.device));
    auto as_array = decode_saved_account(bytes_of("92 " + session + " " + device));
    ASSERT_TRUE(as_array.has_value()) << as_array.error().message();
    EXPECT_EQ(*as_array, account);
    // Both elements are required here, unlike the session and device arrays, which may stop before
    // their last field.
    auto short_array = decode_saved_account(bytes_of("91 " + session));
    ASSERT_FALSE(short_array.has_value());
    EXPECT_EQ(short_array.error().message(), "invalid length 1, expected struct SavedAccount with 2 elements");

    // The two accounts mix forms in one list. The first is an array in field order. The second is
    // a map with its keys out of order and an unknown "note" whose array value is skipped. Its
    // time, d0 07, is a signed 7, which an unsigned field accepts because it is not negative.
    auto list = decode_account_index(bytes_of(R"(92 93 a1"p" a1"e" cc c8 84 a5"email" a1"f" a4"note" 92 01 02 aa"lastUsedAt" d0 07 a9"profileId" a1"q")"));
    ASSERT_TRUE(list.has_value()) << list.error().message();
    EXPECT_EQ(*list, (std::vector<SavedAccountMeta> { { "p", "e", 200 }, { "q", "f", 7 } }));

    struct Case {
        char const* bytes;
        char const* error;
    };
    // The outer value must be an array, so a single account map is refused even though its fields
    // are complete. The last case announces two accounts with 92 but holds one, and reading fails
    // at the marker of the second.
    Case const cases[] = {
        { R"(91 94 a1"p" a1"e" 01 c0)", "array had incorrect length, expected 3" },
        { R"(91 92 a1"p" a1"e")", "invalid length 2, expected struct SavedAccountMeta with 3 elements" },
        { R"(91 82 a9"profileId" a1"p" a5"email" a1"e")", "missing field `lastUsedAt`" },
        { R"(91 83 a9"profileId" a1"p" a5"email" a1"e" aa"lastUsedAt" ff)", "invalid value: integer `-1`, expected u64" },
        { R"(83 a9"profileId" a1"p" a5"email" a1"e" aa"lastUsedAt" 01)", "invalid type: map, expected a sequence" },
        { R"(91 c0)", "invalid type: unit value, expected struct SavedAccountMeta" },
        { R"(92 93 a1"p" a1"e" 01)", "IO error while reading marker: failed to fill whole buffer" },
    };
    for (auto const& c : cases) {
        auto decoded = decode_account_index(bytes_of(c.bytes));
        ASSERT_FALSE(decoded.has_value()) << c.bytes;
        EXPECT_EQ(decoded.error().message(), c.error) << c.bytes;
    }
}

// Encoding is deterministic and reading it back gives the record.
TEST(StoredRecordEncoding, RandomRecordsRoundTrip)
{
    // The fixed seed makes every run produce the same records, so a failure can be repeated.
    std::mt19937_64 random(12345);
    // Lengths run from 0 to 299 and so reach the one-byte header up to 31, d9 up to 255 and da
    // beyond. The characters 0x20 to 0x7e are plain ASCII, which keeps the text valid UTF-8 for
    // the decoder.
    auto text = [&] {
        std::string s(random() % 300, 'x');
        for (auto& c : s)
            c = static_cast<char>(0x20 + random() % 95);
        return s;
    };
    // About one in three is absent. A present text can also be empty, and the round trip has to
    // keep the two apart.
    auto maybe_text = [&]() -> std::optional<std::string> {
        if (random() % 3 == 0)
            return std::nullopt;
        return text();
    };
    for (int round = 0; round < 300; ++round) {
        StoredSession session { { text(), maybe_text(), text() }, std::nullopt };
        // Three of four rounds carry a token; the others cover the nil form.
        if (random() % 4) {
            // Shifting by 0 to 63 bits spreads the sizes, so each integer width turns up: a shift
            // of 60 leaves a value from 0 to 15, while an unshifted one mostly needs all eight
            // bytes.
            StoredToken token { text(), random() >> (random() % 64), std::nullopt };
            switch (random() % 5) {
            case 0: token.restriction = restriction::AgeVerification { static_cast<VerificationRegion>(random() % 5), text() }; break;
            case 1: {
                BanDetails ban { std::nullopt, maybe_text(), maybe_text(), random() % 2 == 0 };
                // The cast comes before the shift, so the shift keeps the sign and negative expiry
                // times of each width occur as well.
                if (random() % 2)
                    ban.expiry_time = static_cast<int64_t>(random()) >> (random() % 64);
                token.restriction = restriction::TimedBan { ban };
                break;
            }
            case 2: token.restriction = restriction::TrustVendorRejected {}; break;
            case 3: token.restriction = restriction::Other { text() }; break;
            // The remaining value, 4, leaves the token without a restriction.
            default: break;
            }
            session.token = token;
        }
        auto bytes = encode_stored_session(session);
        // Encoding the same record twice must give identical bytes.
        EXPECT_EQ(bytes, encode_stored_session(session));
        auto back = decode_stored_session(bytes);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, session);

        DeviceInfo device = default_shape_device();
        // The cast keeps the low 8 bits, so values from 0 to 255 occur, including those above 127
        // that need a second byte.
        device.device_type = static_cast<uint8_t>(random());
        device.build_id = text();
        device.locale = text();
        auto device_back = decode_device_info(encode_device_info(device));
        ASSERT_TRUE(device_back.has_value());
        EXPECT_EQ(*device_back, device);
    }
}

// Cutting a valid record anywhere never reads out of bounds and always fails.
TEST(StoredSessionDecoding, EveryTruncationFails)
{
    // The record ends inside three nested maps with the flag's byte c3. The maps announce their
    // entry counts up front, so even a cut of that one byte leaves an announced value missing.
    auto bytes = encode_stored_session(with_restriction(restriction::TimedBan { { -5, "r", "s", true } }));
    // Starts with the empty input and stops one byte short of the whole record, which would
    // decode. EXPECT lets the loop go on and report every length that wrongly succeeds.
    for (size_t size = 0; size < bytes.size(); ++size) {
        auto decoded = decode_stored_session(std::span(bytes.data(), size));
        EXPECT_FALSE(decoded.has_value()) << size;
    }
}

}
}
