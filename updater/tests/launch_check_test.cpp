/*
 * Exercises the decision made at program start: which installed version to serve, or none for the
 * embedded assets, and what to change in the store on the way. Each test lays out version
 * directories and a `current` pointer in a temporary directory, calls startup_check or
 * rollback_version, and then compares the result, the pointer text, the remaining directories and
 * the log. Two outcomes have to be kept apart: a fallback that leaves the disk as it was, and a
 * discard or rollback that moves or removes the pointer and deletes a version. The closing test
 * covers the version parsing behind the discard decision.
 */
#include "test_support.h"
#include "updater/launch_check.h"
#include "updater/version_store.h"

#include <functional>

namespace tovix::updater {
namespace {

using namespace testing;

// One launch: a store laid out by prepare, the inputs of startup_check, and what has to be true
// afterwards.
struct StartupCase {
    char const* name;
    std::function<void(fs::path const&)> prepare;
    std::string binary_version;
    LaunchPolicies policies;
    std::optional<std::string> served;           // directory name, none: embedded
    // Absent and empty differ here: the "no_pointer" row leaves an empty file and expects "" back,
    // while a discard removes the file.
    std::optional<std::string> pointer_after;    // text of `current`, none: absent
    std::set<std::uint64_t> versions_after;
    std::string expected_line;                   // a line the log must hold ("" for none)
    // False does not demand a warning, it only leaves the log unchecked for one.
    bool quiet;                                  // no warning or error at all
};

class StartupCases : public ::testing::TestWithParam<StartupCase> { };

TEST_P(StartupCases, ServesDiscardsOrRollsBack)
{
    TempDir temp;
    LogCapture log;
    auto const& param = GetParam();
    auto base = temp.path();
    param.prepare(base);
    // Drops what the preparation may have logged, so the checks below see only the launch itself.
    log.clear();

    auto served = startup_check(base, param.binary_version, param.policies);
    if (param.served)
        EXPECT_EQ(served, base / *param.served);
    else
        EXPECT_EQ(served, std::nullopt);
    EXPECT_EQ(read_file(base / "current"), param.pointer_after);
    std::set<std::uint64_t> versions;
    // Listed from the directories, so a version with broken metadata still counts:
    // "meta_unreadable" expects 5 to remain.
    for (auto const& entry : list_versions(base))
        versions.insert(entry.sequence);
    EXPECT_EQ(versions, param.versions_after);
    if (!param.expected_line.empty()) {
        EXPECT_TRUE(log.contains(param.expected_line)) << param.expected_line;
    }
    if (param.quiet) {
        EXPECT_TRUE(log.notable().empty());
    }
}

// Takes the record by value and returns it changed, which lets a table row adjust one field inside
// an expression.
HotswapMeta with(HotswapMeta record, std::function<void(HotswapMeta&)> change)
{
    change(record);
    return record;
}

// Captures copies, because the returned function runs later, inside the test, when the arguments
// are long gone.
auto installed(std::vector<HotswapMeta> metas, std::string pointer)
{
    return [metas, pointer](fs::path const& base) {
        for (auto const& record : metas)
            install_version(base, record);
        point_at(base, pointer);
    };
}

using enum BinaryCachePolicy;
LaunchPolicies const s_defaults {};
LaunchPolicies const s_never_discard { NeverDiscard, ConfirmationPolicy::single_launch(), RollbackPolicy::LatestConfirmed };
LaunchPolicies const s_keep_compatible { KeepCompatible, ConfirmationPolicy::single_launch(), RollbackPolicy::LatestConfirmed };

// Rows up to "binary_below_minimum" serve embedded assets and leave the store untouched. With
// program 1.0.7, version 1.0.6-ota.4 has an older base and is discarded even under NeverDiscard.
// Version 1.0.7-ota.4 has an equal base, so the policy decides: installed by 1.0.6 it goes under
// the defaults, installed by 1.0.5 it stays under KeepCompatible. The remaining rows turn on
// confirmation: an unconfirmed version is deleted, and the pointer moves to a confirmed one or is
// removed.
INSTANTIATE_TEST_SUITE_P(Startup, StartupCases,
    ::testing::Values(
        StartupCase { "no_pointer", installed({ meta(5, true) }, ""), "1.0.6", s_defaults, {}, "", { 5 }, "", true },
        StartupCase { "dangling_pointer", installed({ meta(5, true) }, "seq-6"), "1.0.6", s_defaults, {}, "seq-6", { 5 },
            "", false },
        StartupCase { "meta_unreadable",
            [](fs::path const& base) {
                fs::create_directories(base / "seq-5");
                // JSON that breaks off after the first key, so the file exists but cannot be
                // parsed.
                write_file(base / "seq-5" / "hotswap-meta.json", "{\"version\":");
                point_at(base, "seq-5");
            },
            "1.0.6", s_defaults, {}, "seq-5", { 5 }, "", false },
        StartupCase { "min_binary_not_semver", installed({ meta(5, true, "1.0.6-ota.5", "newest") }, "seq-5"), "1.0.6",
            s_defaults, {}, "seq-5", { 5 }, "", false },
        StartupCase { "binary_version_empty", installed({ meta(5, true) }, "seq-5"), "", s_defaults, {}, "seq-5", { 5 }, "",
            false },
        StartupCase { "binary_below_minimum", installed({ meta(5, true, "1.0.7-ota.5", "1.0.7") }, "seq-5"), "1.0.6",
            s_defaults, {}, "seq-5", { 5 },
            "[hotswap] Cached v1.0.7-ota.5 requires binary >= 1.0.7, current is 1.0.6. Falling back to embedded.", false },
        StartupCase { "base_older_discards_even_never_discard", installed({ meta(4, true), meta(3, true) }, "seq-4"),
            "1.0.7", s_never_discard, {}, std::nullopt, { 3 },
            "[hotswap] Binary cache policy discards cached v1.0.6-ota.4 (binary=1.0.7, min=1.0.6).", true },
        StartupCase { "upgrade_discards_installed_with_older",
            installed({ with(meta(4, true, "1.0.7-ota.4"), [](auto& m) { m.installed_with_binary = "1.0.6"; }) },
                "seq-4"),
            "1.0.7", s_defaults, {}, std::nullopt, {}, "", true },
        StartupCase { "same_binary_keeps",
            installed({ with(meta(4, true), [](auto& m) { m.installed_with_binary = "1.0.6"; }) }, "seq-4"), "1.0.6",
            s_defaults, "seq-4", "seq-4", { 4 }, "", true },
        StartupCase { "keep_compatible_keeps_older_installer",
            installed({ with(meta(4, true, "1.0.7-ota.4"), [](auto& m) { m.installed_with_binary = "1.0.5"; }) },
                "seq-4"),
            "1.0.7", s_keep_compatible, "seq-4", "seq-4", { 4 }, "", true },
        StartupCase { "confirmed_served", installed({ meta(5, true), meta(3, true) }, "seq-5"), "1.0.6", s_defaults,
            "seq-5", "seq-5", { 5, 3 }, "", true },
        StartupCase { "unconfirmed_rolls_back_to_confirmed", installed({ meta(5, false), meta(3, true) }, "seq-5"),
            "1.0.6", s_defaults, "seq-3", "seq-3", { 3 },
            "[hotswap] v1.0.6-ota.5 was not confirmed (notifyReady not called). Rolling back.", false },
        StartupCase { "unconfirmed_without_target", installed({ meta(5, false), meta(3, false) }, "seq-5"), "1.0.6",
            s_defaults, {}, std::nullopt, { 3 }, "[hotswap] Rolled back to embedded assets (no valid previous version)",
            false },
        StartupCase { "grace_zero_rolls_back_at_once", installed({ meta(5, false) }, "seq-5"), "1.0.6",
            LaunchPolicies { DiscardOnUpgrade, ConfirmationPolicy::grace_period(0), RollbackPolicy::LatestConfirmed },
            {}, std::nullopt, {}, "", false }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(Startup, GracePeriodCountsLaunchesThenRollsBack)
{
    TempDir temp;
    LogCapture log;
    auto base = temp.path();
    install_version(base, meta(3, true));
    install_version(base, meta(5, false));
    point_at(base, "seq-5");
    // A grace period of 2 allows two unconfirmed launches. The third finds the count at 2 and
    // rolls back to seq-3.
    LaunchPolicies policies { DiscardOnUpgrade, ConfirmationPolicy::grace_period(2), RollbackPolicy::LatestConfirmed };

    for (std::uint32_t launch = 1; launch <= 2; ++launch) {
        EXPECT_EQ(startup_check(base, "1.0.6", policies), base / "seq-5");
        EXPECT_TRUE(log.contains("[hotswap] v1.0.6-ota.5 unconfirmed (launch " + std::to_string(launch)
            + "), keeping for now."));
        // The count is read back from disk, as it has to survive the end of the program: each
        // launch is a new process that knows only what the metadata holds.
        EXPECT_EQ(read_version_meta(base / "seq-5")->unconfirmed_launch_count, launch);
    }
    EXPECT_EQ(startup_check(base, "1.0.6", policies), base / "seq-3");
    EXPECT_FALSE(fs::exists(base / "seq-5"));
    EXPECT_TRUE(log.contains("[hotswap] Rolled back to seq-3"));
}

TEST(Startup, UnreadableMetaAndBadVersionsChangeNothing)
{
    TempDir temp;
    LogCapture log;
    auto base = temp.path();
    // The minimum version is not a version at all, which must read as "cannot tell" and fall back,
    // rather than as a minimum that is met.
    install_version(base, meta(5, true, "1.0.6-ota.5", "word"));
    point_at(base, "seq-5");
    EXPECT_EQ(startup_check(base, "1.0.6", {}), std::nullopt);
    ASSERT_EQ(log.notable().size(), 1u);
    // Only the start and end are compared, since the text between them is the parser's own
    // message.
    EXPECT_TRUE(log.notable()[0].starts_with("[hotswap] Invalid semver in min_binary_version 'word': "));
    EXPECT_TRUE(log.notable()[0].ends_with(". Falling back to embedded."));

    log.clear();
    // The directory stays and only its metadata goes, a different failure from a pointer to a
    // missing directory.
    fs::remove(base / "seq-5" / "hotswap-meta.json");
    EXPECT_EQ(startup_check(base, "1.0.6", {}), std::nullopt);
    EXPECT_EQ(log.notable(), std::vector<std::string> { "[hotswap] Failed to read metadata from "
                                 + (base / "seq-5").string() + ". Falling back to embedded." });
    // Falling back is not a rollback: neither the version nor the pointer is touched, so a later
    // launch judges the same version again.
    EXPECT_TRUE(fs::exists(base / "seq-5"));
    EXPECT_EQ(read_file(base / "current"), "seq-5");
}

struct RollbackCase {
    char const* name;
    RollbackPolicy policy;
    // The version string that rollback_version returns, none when embedded assets take over. In
    // that case the pointer file is gone too.
    std::optional<std::string> version;
    std::optional<std::string> pointer_after;
};

class RollbackCases : public ::testing::TestWithParam<RollbackCase> { };

TEST_P(RollbackCases, PicksTheTargetAmongConfirmedCompatibleVersions)
{
    TempDir temp;
    LogCapture log;
    auto base = temp.path();
    // From the current 7, sequence 11 is out because it needs program 1.0.9, and 8 because it is
    // unconfirmed. That leaves 9, 5 and 3: the latest is 9, the nearest below 7 is 5, and
    // EmbeddedOnly ignores them all.
    install_version(base, meta(11, true, "1.0.6-ota.11", "1.0.9")); // needs a newer program
    install_version(base, meta(9, true));
    install_version(base, meta(8, false));
    install_version(base, meta(7, false));
    install_version(base, meta(5, true));
    install_version(base, meta(3, true));
    point_at(base, "seq-7");

    EXPECT_EQ(rollback_version(base, "1.0.6", GetParam().policy), GetParam().version);
    EXPECT_EQ(read_file(base / "current"), GetParam().pointer_after);
    // The version rolled away from is deleted under all three policies, including the one that
    // picks no target.
    EXPECT_FALSE(fs::exists(base / "seq-7"));
    // The new pointer is written to a temporary name first, and none of it may stay behind.
    EXPECT_FALSE(fs::exists(base / "current.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Rollback, RollbackCases,
    ::testing::Values(RollbackCase { "latest", RollbackPolicy::LatestConfirmed, "1.0.6-ota.9", "seq-9" },
        RollbackCase { "previous", RollbackPolicy::ImmediatePreviousConfirmed, "1.0.6-ota.5", "seq-5" },
        RollbackCase { "embedded_only", RollbackPolicy::EmbeddedOnly, std::nullopt, std::nullopt }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(Rollback, RefusedOrMissingPointerChangesNothing)
{
    TempDir temp;
    LogCapture log;
    auto base = temp.path();
    install_version(base, meta(5, true));
    // No pointer has been written yet, so there is nothing to roll back from, even though seq-5
    // would qualify as a target.
    EXPECT_EQ(rollback_version(base, "1.0.6", RollbackPolicy::LatestConfirmed), std::nullopt);
    // A rollback deletes the directory that the pointer names. "seq-5/.." resolves to the store
    // itself and "../seq-5" lies outside it, so such values must be refused before anything is
    // removed. "seq-1..2" stays inside but is refused as well.
    for (auto const* value : { "seq-1..2", "seq-5/..", "../seq-5" }) {
        point_at(base, value);
        EXPECT_EQ(rollback_version(base, "1.0.6", RollbackPolicy::LatestConfirmed), std::nullopt);
        EXPECT_EQ(read_file(base / "current"), value);
        EXPECT_TRUE(fs::exists(base / "seq-5"));
    }
}

TEST(Rollback, FailedPointerWriteFallsBackToEmbedded)
{
    TempDir temp;
    LogCapture log;
    auto base = temp.path();
    install_version(base, meta(5, true));
    install_version(base, meta(7, false));
    point_at(base, "seq-7");
    // A directory that is not empty occupies the temporary name, so opening it for writing fails
    // with "Is a directory", even for a privileged user whom file permissions would not stop.
    fs::create_directories(base / "current.tmp" / "x");
    EXPECT_EQ(rollback_version(base, "1.0.6", RollbackPolicy::LatestConfirmed), std::nullopt);
    // Sequence 5 was a valid target, but the switch to it could not be recorded. Removing the
    // pointer keeps the next launch from serving the version that was just given up.
    EXPECT_FALSE(fs::exists(base / "current"));
    EXPECT_EQ(log.notable(), std::vector<std::string> {
                                 "[hotswap] Failed to write rollback pointer for seq-5: I/O error: Is a directory (os error 21)" });
}

TEST(OtaVersion, BaseVersionBeforeTheMarker)
{
    auto v107 = *SemVer::parse("1.0.7");
    EXPECT_EQ(parse_ota_version("1.0.6-ota.12"), SemVer::parse("1.0.6").value());
    // The cut is made at the "-ota." marker and not at the first hyphen, so a pre-release part
    // stays in the base version.
    EXPECT_EQ(parse_ota_version("1.0.6-rc.1-ota.2"), SemVer::parse("1.0.6-rc.1").value());
    // Without a marker the whole text is the version.
    EXPECT_EQ(parse_ota_version("1.0.8"), SemVer::parse("1.0.8").value());
    EXPECT_EQ(parse_ota_version("bundle-ota.3"), std::nullopt);
    EXPECT_TRUE(ota_version_base_older("1.0.6-ota.4", v107));
    // An equal base is not older, so a bundle made for exactly this program version is kept by
    // this check.
    EXPECT_FALSE(ota_version_base_older("1.0.7-ota.4", v107));
    // A base that cannot be parsed counts as not older, so unreadable text is no ground for
    // discarding a version.
    EXPECT_FALSE(ota_version_base_older("word-ota.4", v107));
}

}
}
