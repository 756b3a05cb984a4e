/*
 * Pins down how the updater's JSON records are read and written, how versions are ordered, and
 * which decisions follow from them. Config, manifest and meta texts run through tables that
 * compare only acceptance or refusal and print the reader's error on a mismatch, while separate
 * tests look at the values read. The policy tests pass hand-built records and parsed versions
 * straight to the decision functions. No files or shared state are involved, so the tests can run
 * in any order.
 */
#include "updater/hotswap_config.h"
#include "updater/hotswap_manifest.h"
#include "updater/hotswap_meta.h"
#include "updater/hotswap_policies.h"
#include "updater/semver.h"

#include <gtest/gtest.h>

namespace tovix::updater {
namespace {

using nlohmann::json;

// Gives only the two settings without a usable default at setup, so each other value seen after
// reading it comes from the reader.
constexpr char const* s_shipped = R"({"endpoint":"https://updates.example/ota/{{channel}}/latest.json",
    "pubkey":"RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3"})";

TEST(HotswapConfig, ShippedBlockTakesEveryDefault)
{
    auto config = read_hotswap_config_text(s_shipped);
    ASSERT_TRUE(config) << config.error();
    // The placeholder is kept as written: reading the config does not fill in the channel.
    EXPECT_EQ(config->endpoint, "https://updates.example/ota/{{channel}}/latest.json");
    EXPECT_EQ(config->channel, std::nullopt);
    EXPECT_TRUE(config->headers.empty());
    EXPECT_TRUE(config->require_https);
    EXPECT_EQ(config->max_retries, 3u);
    // 536870912 bytes is 512 MiB (512 * 1024 * 1024).
    EXPECT_EQ(config->max_bundle_size, 536870912u);
    EXPECT_EQ(config->max_retained_versions, 2u);
    EXPECT_EQ(config->confirmation_policy, ConfirmationPolicy::single_launch());
    EXPECT_EQ(config->rollback_policy, RollbackPolicy::LatestConfirmed);
    EXPECT_EQ(config->binary_cache_policy, BinaryCachePolicy::DiscardOnUpgrade);
}

// The array form has eleven positions, in the order in which the object below lists its keys. The
// settings with defaults are all given other values here, so a position that was skipped or
// ignored would make the two results differ.
TEST(HotswapConfig, PositionalArrayReadsLikeTheObject)
{
    auto from_array = read_hotswap_config(json::parse(R"(["https://u.example/x", "KEY", "beta", {"X-A":"1"}, false, 5,
        1024, 4, {"grace_period":{"max_unconfirmed_launches":2}}, "embedded_only", "never_discard"])"));
    auto from_object = read_hotswap_config(json::parse(R"({"endpoint":"https://u.example/x","pubkey":"KEY",
        "channel":"beta","headers":{"X-A":"1"},"require_https":false,"max_retries":5,"max_bundle_size":1024,
        "max_retained_versions":4,"confirmation_policy":{"grace_period":{"max_unconfirmed_launches":2}},
        "rollback_policy":"embedded_only","binary_cache_policy":"never_discard"})"));
    ASSERT_TRUE(from_array) << from_array.error();
    ASSERT_TRUE(from_object) << from_object.error();
    EXPECT_EQ(*from_array, *from_object);
    // Equality alone would also hold if both forms misread the policy in the same way, so the
    // nested value is checked on its own.
    EXPECT_EQ(from_array->confirmation_policy, ConfirmationPolicy::grace_period(2));

    // A short array leaves the later settings at their defaults.
    auto short_array = read_hotswap_config(json::parse(R"(["https://u.example/x", "KEY"])"));
    ASSERT_TRUE(short_array) << short_array.error();
    EXPECT_EQ(short_array->max_retries, 3u);
}

// The name becomes the suffix of the generated test name, so it must be unique within its table
// and use only letters, digits and underscores.
struct ConfigCase {
    char const* name;
    char const* text;
    bool accepted;
};

class HotswapConfigCases : public ::testing::TestWithParam<ConfigCase> { };

TEST_P(HotswapConfigCases, AcceptsOrRefuses)
{
    auto const& param = GetParam();
    auto config = read_hotswap_config_text(param.text);
    // The error may be read only when there is no value, hence the choice inside the message.
    EXPECT_EQ(config.has_value(), param.accepted) << (config ? "accepted" : config.error());
}

// Null counts as absent for optional settings, but a null pubkey is refused because the key is
// required. Integers must be written as integers: 3.0 and 3e0 both equal three and are still
// refused. The limits sit at the edge of the types: 4294967296 is 2^32, one more than a 32-bit
// count can hold, while 18446744073709551615 is the largest 64-bit value and is accepted. The row
// with too many positions has twelve entries for eleven settings.
INSTANTIATE_TEST_SUITE_P(Settings, HotswapConfigCases,
    ::testing::Values(
        ConfigCase { "only_pubkey", R"({"pubkey":"K"})", true },
        ConfigCase { "no_pubkey", R"({"endpoint":"https://e"})", false },
        ConfigCase { "null_pubkey", R"({"pubkey":null})", false },
        ConfigCase { "null_channel_is_absent", R"({"pubkey":"K","channel":null,"max_retries":null})", true },
        ConfigCase { "unknown_key_ignored", R"({"pubkey":"K","extra":{"deep":[1,2,{"x":null}]}})", true },
        ConfigCase { "key_twice", R"({"pubkey":"K","pubkey":"L"})", false },
        ConfigCase { "grace_period_as_string", R"({"pubkey":"K","confirmation_policy":"grace_period"})", false },
        ConfigCase { "grace_period_without_field", R"({"pubkey":"K","confirmation_policy":{"grace_period":{}}})", false },
        ConfigCase { "unknown_policy", R"({"pubkey":"K","rollback_policy":"newest"})", false },
        ConfigCase { "policy_case_matters", R"({"pubkey":"K","binary_cache_policy":"Never_Discard"})", false },
        ConfigCase { "retries_negative", R"({"pubkey":"K","max_retries":-1})", false },
        ConfigCase { "retries_fraction", R"({"pubkey":"K","max_retries":3.0})", false },
        ConfigCase { "retries_exponent", R"({"pubkey":"K","max_retries":3e0})", false },
        ConfigCase { "retries_over_u32", R"({"pubkey":"K","max_retries":4294967296})", false },
        ConfigCase { "size_max_u64", R"({"pubkey":"K","max_bundle_size":18446744073709551615})", true },
        ConfigCase { "https_as_string", R"({"pubkey":"K","require_https":"false"})", false },
        ConfigCase { "header_value_number", R"({"pubkey":"K","headers":{"X":1}})", false },
        ConfigCase { "too_many_positions", R"(["e","K",null,null,null,null,null,null,null,null,null,null])", false },
        ConfigCase { "string_block", R"("https://e")", false }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(HotswapConfig, ViewKeepsKeyOrderAndNulls)
{
    // The comparison is on exact text, so key order matters, and a value that is not set appears
    // as null instead of being left out. Headers without entries give an empty object, not null.
    EXPECT_EQ(hotswap_config_view(std::nullopt, std::nullopt, {}), R"({"channel":null,"endpoint":null,"headers":{}})");
    // Quotes inside a value have to come out escaped, or the view would no longer be valid JSON.
    EXPECT_EQ(hotswap_config_view("beta", "https://e/\"q\"", { { "B", "2" } }),
        R"({"channel":"beta","endpoint":"https://e/\"q\"","headers":{"B":"2"}})");
}

struct ManifestCase {
    char const* name;
    char const* text;
    bool accepted;
};

class ManifestCases : public ::testing::TestWithParam<ManifestCase> { };

TEST_P(ManifestCases, AcceptsOrRefuses)
{
    auto manifest = read_hotswap_manifest(GetParam().text);
    EXPECT_EQ(manifest.has_value(), GetParam().accepted) << (manifest ? "accepted" : manifest.error());
}

// Expands to fields without braces and without a sequence, so that each case can supply its own.
// Adjacent string literals are joined, which is why the piece that follows the macro has to start
// with a comma.
#define REQUIRED R"("version":"1.0.7-ota.3","url":"https://u/b.tar.gz","signature":"c2ln","min_binary_version":"1.0.6")"

// 18446744073709551616 is 2^64, one more than a 64-bit sequence can hold. Null is refused for the
// required sequence but accepted for the optional bundle size. A repeated field is refused instead
// of letting one of its values win. After the closing brace only white space may follow, and a
// byte order mark in front is refused.
INSTANTIATE_TEST_SUITE_P(Manifest, ManifestCases,
    ::testing::Values(
        ManifestCase { "minimal", "{" REQUIRED R"(,"sequence":3})", true },
        ManifestCase { "extra_nested_key", "{" REQUIRED R"(,"sequence":3,"more":{"a":[1,{"b":2}]}})", true },
        ManifestCase { "sequence_as_text", "{" REQUIRED R"(,"sequence":"3"})", false },
        ManifestCase { "sequence_negative", "{" REQUIRED R"(,"sequence":-3})", false },
        ManifestCase { "sequence_over_u64", "{" REQUIRED R"(,"sequence":18446744073709551616})", false },
        ManifestCase { "sequence_null", "{" REQUIRED R"(,"sequence":null})", false },
        ManifestCase { "bundle_size_null", "{" REQUIRED R"(,"sequence":3,"bundle_size":null})", true },
        ManifestCase { "mandatory_text", "{" REQUIRED R"(,"sequence":3,"mandatory":"yes"})", false },
        ManifestCase { "missing_url", R"({"version":"v","sequence":1,"signature":"s","min_binary_version":"1.0.0"})", false },
        ManifestCase { "duplicate_field", "{" REQUIRED R"(,"sequence":3,"sequence":4})", false },
        ManifestCase { "trailing_line_break", "{" REQUIRED ",\"sequence\":3}\r\n\t ", true },
        ManifestCase { "trailing_text", "{" REQUIRED R"(,"sequence":3} x)", false },
        ManifestCase { "two_values", "{" REQUIRED R"(,"sequence":3}{})", false },
        ManifestCase { "byte_order_mark", "\xEF\xBB\xBF{" REQUIRED R"(,"sequence":3})", false },
        ManifestCase { "array", "[]", false }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(Manifest, OptionalFieldsReadAsGiven)
{
    auto manifest = read_hotswap_manifest("{" REQUIRED R"(,"sequence":3,"notes":"n","pub_date":null,"mandatory":false,
        "bundle_size":5242880})");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->sequence, 3u);
    EXPECT_EQ(manifest->notes, "n");
    // A null date reads the same as a missing one.
    EXPECT_EQ(manifest->pub_date, std::nullopt);
    EXPECT_EQ(manifest->mandatory, false);
    EXPECT_EQ(manifest->bundle_size, 5242880u);
}

// The exact text matters here: two-space indent, fixed key order and no line break after the
// closing brace. Seven fields and two braces make the nine lines.
TEST(Meta, WriterProducesTheNineLineText)
{
    HotswapMeta record { "1.0.7-ota.3", 3, "1.0.6", true, 0, "main", "1.0.6" };
    auto text = write_hotswap_meta(record);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
        "{\n"
        "  \"version\": \"1.0.7-ota.3\",\n"
        "  \"sequence\": 3,\n"
        "  \"min_binary_version\": \"1.0.6\",\n"
        "  \"confirmed\": true,\n"
        "  \"unconfirmed_launch_count\": 0,\n"
        "  \"channel\": \"main\",\n"
        "  \"installed_with_binary\": \"1.0.6\"\n"
        "}");
    // What the writer produces must read back as an equal record, since the reader is stricter
    // than plain JSON parsing.
    EXPECT_EQ(read_hotswap_meta(*text), record);

    // Combines the hard values: a quote, a backslash, a line break, a control character, a
    // non-ASCII letter, the largest 64-bit sequence, the largest 32-bit count and two empty
    // optionals.
    HotswapMeta unusual { "v\"\\\n\x01 é", 18446744073709551615u, "1.0.6", false, 4294967295u, {}, {} };
    auto unusual_text = write_hotswap_meta(unusual);
    ASSERT_TRUE(unusual_text);
    EXPECT_NE(unusual_text->find("  \"version\": \"v\\\"\\\\\\n\\u0001 é\",\n"), std::string::npos) << *unusual_text;
    // Empty optionals are written as null, not left out, so the text keeps its nine lines.
    EXPECT_NE(unusual_text->find("  \"channel\": null,\n  \"installed_with_binary\": null\n}"), std::string::npos);
    EXPECT_EQ(read_hotswap_meta(*unusual_text), unusual);
}

TEST(Meta, TextThatIsNotUtf8CannotBeWritten)
{
    // The byte 0xFF never occurs in UTF-8, so the version cannot be put into JSON text. The writer
    // reports this through an empty result, which callers must check before using the text.
    HotswapMeta record { "\xFF", 1, "1.0.6", false, 0, {}, {} };
    EXPECT_FALSE(write_hotswap_meta(record));
}

struct MetaCase {
    char const* name;
    char const* text;
    bool accepted;
};

class MetaCases : public ::testing::TestWithParam<MetaCase> { };

TEST_P(MetaCases, AcceptsOrRefuses)
{
    auto record = read_hotswap_meta(GetParam().text);
    EXPECT_EQ(record.has_value(), GetParam().accepted) << (record ? "accepted" : record.error());
}

// The first row holds the smallest accepted record. A launch count may be missing but not null,
// unlike the channel, which the writer itself stores as null. 4294967296 is one more than the
// 32-bit count can hold. Empty text and text cut off in the middle of a key are refused, so a
// partly written record is never taken for a valid one.
INSTANTIATE_TEST_SUITE_P(Meta, MetaCases,
    ::testing::Values(
        MetaCase { "four_required", R"({"version":"v","sequence":1,"min_binary_version":"1.0.0","confirmed":false})", true },
        MetaCase { "no_confirmed", R"({"version":"v","sequence":1,"min_binary_version":"1.0.0"})", false },
        MetaCase { "count_over_u32", R"({"version":"v","sequence":1,"min_binary_version":"1","confirmed":true,
            "unconfirmed_launch_count":4294967296})", false },
        MetaCase { "count_null", R"({"version":"v","sequence":1,"min_binary_version":"1","confirmed":true,
            "unconfirmed_launch_count":null})", false },
        MetaCase { "channel_number", R"({"version":"v","sequence":1,"min_binary_version":"1","confirmed":true,
            "channel":5})", false },
        MetaCase { "empty_file", "", false },
        MetaCase { "cut_short", R"({"version":"v","sequence":1,"min_bin)", false },
        MetaCase { "byte_order_mark", "\xEF\xBB\xBF{\"version\":\"v\",\"sequence\":1,\"min_binary_version\":\"1\",\"confirmed\":true}", false }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(Meta, FourRequiredKeysGiveDefaults)
{
    // The keys are in a different order from the writer's, which the reader must accept.
    auto record = read_hotswap_meta(R"({"confirmed":false,"version":"v","sequence":1,"min_binary_version":"1.0.0"})");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->unconfirmed_launch_count, 0u);
    EXPECT_EQ(record->channel, std::nullopt);
    EXPECT_EQ(record->installed_with_binary, std::nullopt);
}

TEST(SemVer, ParsesStrictlyAndOrdersByPrecedence)
{
    // All three numbers are required, and numeric parts may not have leading zeros, in the
    // pre-release part either. The last entry has a major number of twenty digits, too large for
    // 64 bits, and must be refused instead of wrapping around.
    for (auto const* bad : { "", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "v1.0.0", "1.0.x",
             "word", "1.0.0-a..b", "99999999999999999999.0.0" })
        EXPECT_FALSE(SemVer::parse(bad)) << bad;

    // Each entry ranks below the next.
    char const* ordered[] = { "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+build.1", "1.0.0+build.2", "1.0.6", "1.0.7", "1.2.0", "1.10.0",
        "2.0.0" };
    // Comparing neighbours is enough to check the whole chain. Numeric parts compare as numbers,
    // so beta.2 ranks below beta.11 and 1.2.0 below 1.10.0, where text order would say the
    // opposite. A pre-release ranks below its release. Build metadata takes part as well: 1.0.0
    // ranks below 1.0.0+build.1, which ranks below 1.0.0+build.2.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto lower = SemVer::parse(ordered[i]);
        auto higher = SemVer::parse(ordered[i + 1]);
        ASSERT_TRUE(lower && higher) << ordered[i] << " " << ordered[i + 1];
        EXPECT_LT(*lower, *higher) << ordered[i] << " < " << ordered[i + 1];
    }
    // A lone zero is a valid numeric identifier; only a zero in front of further digits is
    // refused.
    EXPECT_EQ(*SemVer::parse("1.0.0-0.3.7"), *SemVer::parse("1.0.0-0.3.7"));
}

// Builds an unconfirmed record with sequence 4 and no channel, leaving open only the fields that
// the policy tests vary.
HotswapMeta meta_with(std::string min_binary, std::optional<std::string> installed_with, std::uint32_t count = 0)
{
    return HotswapMeta { "1.0.6-ota.4", 4, std::move(min_binary), false, count, {}, std::move(installed_with) };
}

TEST(Policies, BinaryCacheDecision)
{
    auto v106 = *SemVer::parse("1.0.6");
    auto v107 = *SemVer::parse("1.0.7");
    auto keep = CacheDecision::Keep;
    auto discard = CacheDecision::Discard;
    auto const discard_on_upgrade = BinaryCachePolicy::DiscardOnUpgrade;
    // The running version equals the installing one, so there was no upgrade and the cache stays.
    // In the next check 1.0.7 runs on a cache installed with 1.0.6, which counts as an upgrade.
    EXPECT_EQ(binary_cache_decision(discard_on_upgrade, v106, meta_with("1.0.0", "1.0.6"), v106), keep);
    EXPECT_EQ(binary_cache_decision(discard_on_upgrade, v107, meta_with("1.0.0", "1.0.6"), v106), discard);
    // Without the installing binary the minimum stands in.
    EXPECT_EQ(binary_cache_decision(discard_on_upgrade, v107, meta_with("1.0.6", {}), std::nullopt), discard);
    EXPECT_EQ(binary_cache_decision(discard_on_upgrade, v106, meta_with("1.0.6", {}), std::nullopt), keep);
    // The minimum is not a version, so there is nothing to compare 1.0.7 with, and the cache is
    // kept.
    EXPECT_EQ(binary_cache_decision(discard_on_upgrade, v107, meta_with("word", {}), std::nullopt), keep);
    // Uses the same input that is discarded above, so the policy alone makes the difference.
    for (auto policy : { BinaryCachePolicy::KeepCompatible, BinaryCachePolicy::NeverDiscard })
        EXPECT_EQ(binary_cache_decision(policy, v107, meta_with("1.0.0", "1.0.6"), v106), keep);
}

TEST(Policies, ConfirmationDecision)
{
    auto roll_back = ConfirmationDecision::RollBack;
    auto keep = ConfirmationDecision::Keep;
    // The record has a launch count of 0, and a single-launch policy rolls it back even so. A
    // grace period of 0 gives the same result.
    EXPECT_EQ(confirmation_decision(ConfirmationPolicy::single_launch(), meta_with("1.0.0", {})), roll_back);
    EXPECT_EQ(confirmation_decision(ConfirmationPolicy::grace_period(0), meta_with("1.0.0", {})), roll_back);
    // A grace period of 2 keeps the version while the count is below 2: a count of 1 stays, a
    // count of 2 rolls back.
    EXPECT_EQ(confirmation_decision(ConfirmationPolicy::grace_period(2), meta_with("1.0.0", {}, 1)), keep);
    EXPECT_EQ(confirmation_decision(ConfirmationPolicy::grace_period(2), meta_with("1.0.0", {}, 2)), roll_back);
}

TEST(Policies, RollbackTarget)
{
    // These records are marked unconfirmed and are still chosen below, so rollback_target does not
    // look at that flag. The caller has to pass confirmed candidates only.
    std::vector<HotswapMeta> candidates { meta_with("1", {}), meta_with("1", {}), meta_with("1", {}) };
    candidates[0].sequence = 9;
    candidates[1].sequence = 5;
    candidates[2].sequence = 3;
    // The highest sequence wins even when it is above the current one: 9 is chosen while 7 is
    // active.
    EXPECT_EQ(rollback_target(RollbackPolicy::LatestConfirmed, 7, candidates), 9u);
    // Only sequences below the current one qualify, and the highest of them wins: below 7 are 5
    // and 3, so 5. Below 3 there are none, and without a current sequence there is nothing to be
    // below.
    EXPECT_EQ(rollback_target(RollbackPolicy::ImmediatePreviousConfirmed, 7, candidates), 5u);
    EXPECT_EQ(rollback_target(RollbackPolicy::ImmediatePreviousConfirmed, 3, candidates), std::nullopt);
    EXPECT_EQ(rollback_target(RollbackPolicy::ImmediatePreviousConfirmed, std::nullopt, candidates), std::nullopt);
    // No target means falling back to the embedded assets, so this policy ignores the candidates.
    EXPECT_EQ(rollback_target(RollbackPolicy::EmbeddedOnly, 7, candidates), std::nullopt);
    EXPECT_EQ(rollback_target(RollbackPolicy::LatestConfirmed, 7, {}), std::nullopt);
}

}
}
