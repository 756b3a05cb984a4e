/*
 * Exercises the version store on disk: where its base directory lies, how the text of the
 * `current` file is checked and resolved to a directory, how a version's meta record is written
 * and read back, and what a cleanup leaves. Choices with several inputs run as tables of named
 * cases; the rest use a fixture that makes a base directory inside a temporary one and captures
 * the log. Return values, files left behind and exact log texts are compared, so rewording a
 * message in the store makes a test here fail.
 */
#include "test_support.h"
#include "updater/version_store.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tovix::updater {
namespace {

using namespace testing;

// The sources stand in the order XDG data directory, HOME, passwd home. An empty `expected` means
// that no store may be placed anywhere.
struct HomeCase {
    char const* name;
    HomeSources sources;
    std::optional<std::string> expected;
};

class BaseDirCases : public ::testing::TestWithParam<HomeCase> { };

TEST_P(BaseDirCases, ChoosesTheDataDirectory)
{
    auto base = hotswap_base_dir("app.tovix.desktop", GetParam().sources);
    // The expected value is a string, so it becomes a path before the comparison, and the case
    // without a result is compared on its own.
    if (!GetParam().expected)
        EXPECT_EQ(base, std::nullopt);
    else
        EXPECT_EQ(base, fs::path(*GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Home, BaseDirCases,
    ::testing::Values(
        HomeCase { "absolute_xdg", { "/data", "/home/u", "/home/pw" }, "/data/app.tovix.desktop/hotswap" },
        HomeCase { "relative_xdg_ignored", { "data", "/home/u", "/home/pw" },
            "/home/u/.local/share/app.tovix.desktop/hotswap" },
        HomeCase { "empty_home_uses_passwd", { std::nullopt, "", "/home/pw" },
            "/home/pw/.local/share/app.tovix.desktop/hotswap" },
        HomeCase { "unset_home_uses_passwd", { std::nullopt, std::nullopt, "/home/pw" },
            "/home/pw/.local/share/app.tovix.desktop/hotswap" },
        // The application's folders skip a relative HOME; the store must be beside them.
        HomeCase { "relative_home_uses_passwd", { std::nullopt, "home/u", "/home/pw" },
            "/home/pw/.local/share/app.tovix.desktop/hotswap" },
        HomeCase { "relative_passwd_entry", { std::nullopt, "", "home/pw" }, std::nullopt },
        // No home at all: no store, and never a folder every user can write to.
        HomeCase { "no_home", { "relative", "", "" }, std::nullopt }),
    [](auto const& info) { return std::string(info.param.name); });

// The overload without sources reads the real environment. An absolute XDG value wins over the
// home directories, so the result does not depend on the account that runs the test.
TEST(BaseDir, ReadsTheProcessEnvironment)
{
    TempDir temp;
    ::setenv("XDG_DATA_HOME", temp.path().c_str(), 1);
    EXPECT_EQ(hotswap_base_dir("id"), temp.path() / "id" / "hotswap");
    ::unsetenv("XDG_DATA_HOME");
}

// `accepted` is the trimmed text, or nothing on refusal. Blank input is the case where both
// optionals are empty: it is refused without a warning.
struct PointerCase {
    char const* name;
    std::string text;
    std::optional<std::string> accepted;
    std::optional<std::string> warning;
};

class PointerValueCases : public ::testing::TestWithParam<PointerCase> { };

TEST_P(PointerValueCases, ValidatesAndWarns)
{
    LogCapture log;
    EXPECT_EQ(validate_pointer_value(GetParam().text), GetParam().accepted);
    // The list holds one message or none, so a second warning for the same value fails the case as
    // well.
    std::vector<std::string> expected;
    if (GetParam().warning)
        expected.push_back(*GetParam().warning);
    EXPECT_EQ(log.notable(), expected);
}

// These two helpers repeat the message texts of validate_pointer_value. The value passed in must
// be the trimmed one, because the log shows the text after trimming.
std::string unsafe(std::string const& value) { return "[hotswap] Rejecting unsafe pointer value: " + value; }
std::string odd(std::string const& value) { return "[hotswap] Rejecting pointer with unexpected format: " + value; }

// The path check runs before the format check, so "seq-../1" is reported as unsafe, while a single
// "." passes the first check and fails the second. The number must fit 64 bits:
// 18446744073709551615 is the largest accepted and one more is refused. Accepted text is returned
// as written, so "seq-007" does not turn into "seq-7".
INSTANTIATE_TEST_SUITE_P(Pointer, PointerValueCases,
    ::testing::Values(
        PointerCase { "plain", "seq-12", "seq-12", {} },
        PointerCase { "blank_and_line_break", " seq-12\n", "seq-12", {} },
        PointerCase { "unicode_space", "\xE2\x80\x83seq-12\xC2\xA0", "seq-12", {} },
        PointerCase { "leading_zeros", "seq-007", "seq-007", {} },
        PointerCase { "plus", "seq-+7", "seq-+7", {} },
        PointerCase { "max", "seq-18446744073709551615", "seq-18446744073709551615", {} },
        PointerCase { "dotdot_segment", "seq-../1", {}, unsafe("seq-../1") },
        PointerCase { "slash", "seq-1/2", {}, unsafe("seq-1/2") },
        PointerCase { "dotdot_alone", "..", {}, unsafe("..") },
        PointerCase { "dotdot_inside", "seq-1..2", {}, unsafe("seq-1..2") },
        PointerCase { "backslash", "seq-1\\2", {}, unsafe("seq-1\\2") },
        PointerCase { "prefix_alone", "seq-", {}, odd("seq-") },
        PointerCase { "letter", "seq-12a", {}, odd("seq-12a") },
        PointerCase { "minus", "seq--1", {}, odd("seq--1") },
        PointerCase { "plus_alone", "seq-+", {}, odd("seq-+") },
        PointerCase { "dot", ".", {}, odd(".") },
        PointerCase { "two_letters", "ab", {}, odd("ab") },
        PointerCase { "overflow", "seq-18446744073709551616", {}, odd("seq-18446744073709551616") },
        PointerCase { "empty", "", {}, {} },
        PointerCase { "blank", " \t\n ", {}, {} }),
    [](auto const& info) { return std::string(info.param.name); });

// Each test gets its own object, hence an empty store and an empty log.
class StoreTest : public ::testing::Test {
protected:
    TempDir temp;
    // Built from `temp`, so it must be declared after it: members are initialised in the order of
    // declaration.
    fs::path base { temp.path() / "hotswap" };
    LogCapture log;
    void SetUp() override { fs::create_directories(base); }
};

TEST_F(StoreTest, ResolvesOnlyExistingVersionDirectories)
{
    // A store without a pointer file is a normal state, so the lookup must say nothing, not even
    // at the info level.
    EXPECT_EQ(resolve_current_pointer(base), std::nullopt);
    EXPECT_TRUE(log.lines().empty());

    install_version(base, meta(12, true));
    // The blank and the line break are trimmed before the path is built, so the pointer still
    // finds the directory "seq-12".
    point_at(base, " seq-12\n");
    EXPECT_EQ(resolve_current_pointer(base), base / "seq-12");

    // "seq-+7" is a well-formed name, so it passes validation and fails at the later step that
    // looks for the directory. The warning is therefore the one about a missing directory.
    point_at(base, "seq-+7");
    EXPECT_EQ(resolve_current_pointer(base), std::nullopt);
    EXPECT_EQ(log.notable(), std::vector<std::string> { "[hotswap] Current pointer references missing dir: "
                                 + (base / "seq-+7").string() });

    // A pointer that is a directory or not UTF-8 resolves to nothing, silently.
    log.clear();
    point_at(base, "seq-\xFF");
    EXPECT_EQ(resolve_current_pointer(base), std::nullopt);
    fs::remove(base / "current");
    // Opening a directory for reading succeeds on Linux and the read then fails, so this takes
    // another path through the reader than a missing file does.
    fs::create_directory(base / "current");
    EXPECT_EQ(resolve_current_pointer(base), std::nullopt);
    EXPECT_TRUE(log.notable().empty());
}

TEST_F(StoreTest, ListsRealVersionDirectoriesHighestFirst)
{
    // "seq-x" and "seq-" carry no number and ".tmp-seq-5" does not start with the version prefix,
    // so these three must be left out. "seq-+9" counts as 9.
    for (auto const* name : { "seq-2", "seq-007", "seq-10", "seq-x", "seq-", ".tmp-seq-5", "seq-+9" })
        fs::create_directory(base / name);
    // Good names alone are not enough: a regular file and a link to a directory must both be
    // skipped.
    write_file(base / "seq-3", "a file");
    fs::create_directory_symlink(base / "seq-10", base / "seq-4");

    std::vector<std::pair<std::uint64_t, std::string>> listed;
    for (auto const& entry : list_versions(base))
        listed.emplace_back(entry.sequence, entry.name);
    // The order is by number, not by text: 10 comes before 9, although "seq-2" would sort above
    // "seq-10" as a string. The names keep their leading zeros and plus sign.
    EXPECT_EQ(listed, (std::vector<std::pair<std::uint64_t, std::string>> {
                          { 10, "seq-10" }, { 9, "seq-+9" }, { 7, "seq-007" }, { 2, "seq-2" } }));
    // A missing base directory gives an empty list, not a failure.
    EXPECT_TRUE(list_versions(temp.path() / "missing").empty());
}

TEST_F(StoreTest, MetaIsWrittenOwnerOnlyThroughARename)
{
    fs::create_directory(base / "seq-3");
    auto meta_path = base / "seq-3" / "hotswap-meta.json";
    // The old file starts out readable by others, which shows that the new mode comes from the
    // temporary file that replaces it and not from the file replaced.
    write_file(meta_path, "old");
    ::chmod(meta_path.c_str(), 0644);

    HotswapMeta record { "1.0.7-ota.3", 3, "1.0.6", false, 0, std::nullopt, "1.0.6" };
    ASSERT_TRUE(write_version_meta(base / "seq-3", record));
    struct stat status {};
    ASSERT_EQ(::stat(meta_path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(meta_path), *write_hotswap_meta(record));
    EXPECT_EQ(read_version_meta(base / "seq-3"), record);
    // The temporary name is gone because the file was renamed, not copied.
    EXPECT_FALSE(fs::exists(meta_path.string() + ".tmp"));

    // The confirmation keeps the mode the file has.
    ::chmod(meta_path.c_str(), 0640);
    record.confirmed = true;
    // Without KeepExisting this second write would set the mode back to 0600. The 0640 must be
    // carried over from the file being replaced.
    ASSERT_TRUE(write_version_meta(base / "seq-3", record, MetaMode::KeepExisting));
    ASSERT_EQ(::stat(meta_path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    EXPECT_EQ(read_version_meta(base / "seq-3"), record);
}

TEST_F(StoreTest, FailedMetaWriteKeepsTheOldRecord)
{
    install_version(base, meta(3, true));
    // A directory in the way of the temporary file makes the write fail.
    fs::create_directories(base / "seq-3" / "hotswap-meta.json.tmp" / "x");
    // The open of the temporary path fails because a directory has that name. The write stops
    // before the rename, which is why the record with `confirmed` set is still there at the end.
    auto written = write_version_meta(base / "seq-3", meta(3, false));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), HotswapError::Kind::Io);
    EXPECT_EQ(written.error().message(), "I/O error: Is a directory (os error 21)");
    EXPECT_EQ(read_version_meta(base / "seq-3"), meta(3, true));
}

// A missing file, an empty file and a text that does not parse give the same answer, so callers
// need not tell them apart.
TEST_F(StoreTest, MetaThatCannotBeReadIsNone)
{
    fs::create_directory(base / "seq-1");
    EXPECT_EQ(read_version_meta(base / "seq-1"), std::nullopt);
    write_file(base / "seq-1" / "hotswap-meta.json", "");
    EXPECT_EQ(read_version_meta(base / "seq-1"), std::nullopt);
    // In a raw string the escape stays as four plain characters, so the text itself is valid UTF-8
    // and it is the JSON parser that refuses the unknown escape.
    write_file(base / "seq-1" / "hotswap-meta.json", R"({"version":"\xFF","sequence":1,"min_binary_version":"1","confirmed":true})");
    EXPECT_EQ(read_version_meta(base / "seq-1"), std::nullopt);
}

TEST_F(StoreTest, SwitchesThePointer)
{
    // The version is not confirmed, and the switch still succeeds: it does not look at the meta
    // record.
    install_version(base, meta(4, false));
    ASSERT_TRUE(switch_current_pointer(base, base / "seq-4"));
    EXPECT_EQ(read_file(base / "current"), "seq-4");
    EXPECT_FALSE(fs::exists(base / "current.tmp"));
    EXPECT_TRUE(log.contains("[hotswap] Activated version: seq-4"));

    // The last component of this path is "..", which is no version name. It is refused before the
    // temporary file is written, so the pointer keeps its old text.
    auto refused = switch_current_pointer(base, base / "seq-4" / "..");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "extraction failed: invalid version dir");
    EXPECT_EQ(read_file(base / "current"), "seq-4");
}

// Reads the surviving versions back through list_versions, so links, plain files and names without
// a number do not show up in the result.
std::set<std::uint64_t> kept(fs::path const& base)
{
    std::set<std::uint64_t> sequences;
    for (auto const& entry : list_versions(base))
        sequences.insert(entry.sequence);
    return sequences;
}

struct CleanupCase {
    char const* name;
    // The first number is the sequence, and the flag says whether that version was confirmed.
    std::vector<std::pair<std::uint64_t, bool>> installed; // sequence, confirmed
    std::uint64_t current;
    std::uint32_t max_retained;
    RollbackPolicy policy;
    std::set<std::uint64_t> expected;
};

class CleanupCases : public ::testing::TestWithParam<CleanupCase> { };

TEST_P(CleanupCases, KeepsCurrentTargetAndNewest)
{
    TempDir temp;
    auto const& param = GetParam();
    for (auto [sequence, confirmed] : param.installed)
        install_version(temp.path(), meta(sequence, confirmed));
    // The pointer must be in place before the cleanup, which learns the current version from this
    // file.
    point_at(temp.path(), "seq-" + std::to_string(param.current));
    cleanup_versions(temp.path(), param.max_retained, param.policy);
    EXPECT_EQ(kept(temp.path()), param.expected);
}

using enum RollbackPolicy;
std::vector<std::pair<std::uint64_t, bool>> const s_ten_unconfirmed { { 10, false }, { 9, true }, { 8, true }, { 7, true } };
// With 10 and 9 both unconfirmed, the newest confirmed version below the current one is 8.
std::vector<std::pair<std::uint64_t, bool>> const s_nine_unconfirmed { { 10, false }, { 9, false }, { 8, true }, { 7, true } };

// Limits of 0 and 1 act like 2. In "target_skips_unconfirmed" the current 10 and the rollback
// target 8 fill both places, so 9 goes although it is newer than 8. With EmbeddedOnly no stored
// version is held as target, and the second place goes to the newest remaining one, 9.
INSTANTIATE_TEST_SUITE_P(Retention, CleanupCases,
    ::testing::Values(
        CleanupCase { "latest_keeps_two", s_ten_unconfirmed, 10, 2, LatestConfirmed, { 10, 9 } },
        CleanupCase { "previous_keeps_two", s_ten_unconfirmed, 10, 2, ImmediatePreviousConfirmed, { 10, 9 } },
        CleanupCase { "four_keeps_all", s_ten_unconfirmed, 10, 4, LatestConfirmed, { 10, 9, 8, 7 } },
        CleanupCase { "zero_keeps_two", s_ten_unconfirmed, 10, 0, LatestConfirmed, { 10, 9 } },
        CleanupCase { "one_keeps_two", s_ten_unconfirmed, 10, 1, LatestConfirmed, { 10, 9 } },
        CleanupCase { "target_skips_unconfirmed", s_nine_unconfirmed, 10, 2, LatestConfirmed, { 10, 8 } },
        CleanupCase { "embedded_only_newest", s_nine_unconfirmed, 10, 2, EmbeddedOnly, { 10, 9 } },
        CleanupCase { "current_is_target", { { 9, true }, { 8, true }, { 7, true }, { 6, true }, { 5, true } }, 9, 2,
            LatestConfirmed, { 9, 8 } }),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(StoreTest, CleanupRemovesVersionsWithoutMetaAndTemporaryEntries)
{
    install_version(base, meta(5, true));
    install_version(base, meta(4, true));
    // Only versions with a readable record can fill a free place, so 6 is removed although it has
    // the highest number.
    fs::create_directory(base / "seq-6"); // newest, but its meta is gone
    point_at(base, "seq-5");
    fs::create_directories(base / ".tmp-seq-7" / "assets");
    fs::create_directory(base / ".tmp-seq-");
    // The target of the link lies in the store under a name that no cleanup rule matches, so its
    // survival shows what happened to the link.
    fs::create_directory(base / "elsewhere");
    fs::create_directory_symlink(base / "elsewhere", base / ".tmp-seq-8");
    // A plain file with the temporary prefix is not deleted; it leads to the one warning expected
    // below.
    write_file(base / ".tmp-seq-9", "a file");

    cleanup_versions(base, 2, LatestConfirmed);

    EXPECT_EQ(kept(base), (std::set<std::uint64_t> { 5, 4 }));
    EXPECT_FALSE(fs::exists(base / ".tmp-seq-7"));
    EXPECT_FALSE(fs::exists(base / ".tmp-seq-"));
    // symlink_status looks at the link itself. A plain exists would follow it and answer for the
    // target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / ".tmp-seq-8")));
    EXPECT_TRUE(fs::exists(base / "elsewhere")); // the link was removed, not followed
    EXPECT_TRUE(fs::exists(base / ".tmp-seq-9"));
    EXPECT_TRUE(log.contains("[hotswap] Cleaning up old version: seq-6"));
    // The removals are logged at the info level and do not count as notable, so this list holds
    // the warning alone.
    EXPECT_EQ(log.notable(), std::vector<std::string> {
                                 "[hotswap] Failed to remove temp dir .tmp-seq-9: Not a directory (os error 20)" });
}

TEST_F(StoreTest, RetentionSetCountsEachSequenceOnce)
{
    // Highest first, the order in which the cleanup passes the records.
    std::vector<HotswapMeta> metas { meta(9, true), meta(8, true), meta(7, true) };
    // Current and target are both 9 and take one place, so the second is free for 8.
    EXPECT_EQ(retention_set(2, 9, 9, metas), (std::set<std::uint64_t> { 9, 8 }));
    EXPECT_EQ(retention_set(3, std::nullopt, std::nullopt, metas), (std::set<std::uint64_t> { 9, 8, 7 }));
    // 3 and 1 have no record in the list and are kept all the same. They fill the limit of two, so
    // even 9 is not added.
    EXPECT_EQ(retention_set(2, 3, 1, metas), (std::set<std::uint64_t> { 3, 1 }));
    EXPECT_TRUE(retention_set(2, std::nullopt, std::nullopt, {}).empty());
}

}
}
