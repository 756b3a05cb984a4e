/*
 * Exercises the staged-file functions against real files under a temporary folder, plus the id
 * parser and the base64 decoder, which need no disk. The disk tests share a fixture that makes a
 * fresh root, names a nested folder inside it and wipes the root afterwards. Each disk test first
 * calls create_staged_file, since the nested folder does not exist until then; later calls pass
 * that folder and an id. Error texts are compared word for word, with Linux error numbers.
 */
#include "src/media/staged_store.h"
#include "src/media/strict_base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tovix::media {
namespace {

namespace fs = std::filesystem;

class StagedStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so this must be a writable array.
        char pattern[] = "/tmp/staged-store-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_dir = m_root / "cache" / "app" / "staged-media";
    }
    void TearDown() override { fs::remove_all(m_root); }

    std::string read(std::string const& id)
    {
        // The id must be well formed, because the optional is dereferenced unchecked. Binary mode
        // keeps zero bytes, and a file that cannot be opened reads as an empty string.
        std::ifstream in(m_dir / *canonical_staged_id(id), std::ios::binary);
        return { std::istreambuf_iterator<char>(in), {} };
    }

    fs::path m_root;
    fs::path m_dir;
};

TEST(StagedId, AcceptsTheFourFormsInEitherCase)
{
    std::string canonical = "0f8e2a4c-1b3d-4e5f-8a6b-7c8d9e0f1a2b";
    for (std::string form : { "0f8e2a4c-1b3d-4e5f-8a6b-7c8d9e0f1a2b", "0F8E2A4C-1B3D-4E5F-8A6B-7C8D9E0F1A2B",
             "0f8e2a4c1b3d4e5f8a6b7c8d9e0f1a2b", "{0f8e2a4c-1b3d-4e5f-8a6b-7c8d9e0f1a2b}",
             "urn:uuid:0F8E2A4C-1b3d-4e5f-8a6b-7c8d9e0f1a2b" })
        EXPECT_EQ(canonical_staged_id(form), canonical) << form;
    EXPECT_EQ(canonical_staged_id("00000000-0000-0000-0000-000000000000"), "00000000-0000-0000-0000-000000000000");
    // Near misses: the urn prefix is case-sensitive, g is no hex digit, one hyphen sits a place
    // too late though the length is still 36, and parentheses do not stand in for braces.
    for (std::string bad : { "", "../x", "../0f8e2a4c-1b3d-4e5f-8a6b-7c8d9e0f1a2b",
             "URN:uuid:0f8e2a4c-1b3d-4e5f-8a6b-7c8d9e0f1a2b", "0f8e2a4c-1b3d-4e5f-8a6b-7c8d9e0f1a2g",
             "0f8e2a4c-1b3d-4e5f-8a6b7-c8d9e0f1a2b", "(0f8e2a4c-1b3d-4e5f-8a6b-7c8d9e0f1a2b)",
             "0f8e2a4c-1b3d-4e5f-8a6b-7c8d9e0f1a2" })
        EXPECT_EQ(canonical_staged_id(bad), std::nullopt) << bad;
}

TEST(StrictBase64, DecodesAndRefusesWithTheFourTexts)
{
    // Folds both outcomes into one string, so success and failure share a table; the ok: prefix
    // keeps decoded bytes apart from an error text.
    auto text_of = [](std::string_view input) -> std::string {
        auto decoded = decode_strict_base64(input);
        if (decoded)
            return "ok:" + std::string(decoded->begin(), decoded->end());
        return decoded.error().message();
    };
    struct Case {
        std::string_view input, expected;
    };
    // A last symbol may not carry leftover bits: in AC== the C is 2, binary 000010, and one byte
    // uses just its top two bits, so the remaining 0010 is refused. A bad symbol is reported ahead
    // of a bad length, as the five characters of aGk= and a newline show.
    for (auto [input, expected] : std::initializer_list<Case> {
             { "", "ok:" },
             { "aGVsbG8=", "ok:hello" },
             { "aGVsbG8h", "ok:hello!" },
             { "aGk=", "ok:hi" },
             { "aA==", "ok:h" },
             { "A", "Invalid input length: 1" },
             { "aGVsbA", "Invalid padding" },
             { "aGVsbG8", "Invalid padding" },
             { "aGk", "Invalid padding" },
             { "AC==", "Invalid last symbol 67, offset 1." },
             { "aGl=", "Invalid last symbol 108, offset 2." },
             { "A=AA", "Invalid symbol 61, offset 1." },
             { "AA=A", "Invalid symbol 61, offset 2." },
             { "aG k", "Invalid symbol 32, offset 2." },
             { "aGk=\n", "Invalid symbol 10, offset 4." },
             { "AA==AAAA", "Invalid symbol 61, offset 2." },
             { "aGVs-G8=", "Invalid symbol 45, offset 4." },
             { "aGVsbG8hA", "Invalid input length: 9" },
         })
        EXPECT_EQ(text_of(input), expected) << input;
}

TEST_F(StagedStore, RoundTripUnderEveryIdForm)
{
    auto id = create_staged_file(m_dir);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(canonical_staged_id(*id), *id);
    auto other = create_staged_file(m_dir);
    ASSERT_TRUE(other);
    EXPECT_NE(*id, *other);

    std::string braced = "{" + *id + "}";
    std::uint8_t two[] = { 'h', 'i' };
    // Writing at offset 10 in an empty file leaves ten zero bytes ahead of the data, 12 bytes in
    // all; the append below makes it 13.
    ASSERT_TRUE(write_staged_file_at(m_dir, braced, 10, two));
    EXPECT_EQ(read(*id), std::string(10, '\0') + "hi");
    std::uint8_t more[] = { '!' };
    ASSERT_TRUE(append_staged_file(m_dir, "urn:uuid:" + *id, more));
    ASSERT_TRUE(append_staged_file(m_dir, *id, {}));
    EXPECT_EQ(read(*id), std::string(10, '\0') + "hi!");
    // A write of no bytes does not extend the file, even at offset 100 past its end.
    ASSERT_TRUE(write_staged_file_at(m_dir, *id, 100, {}));
    EXPECT_EQ(fs::file_size(m_dir / *id), 13u);
    ASSERT_TRUE(set_staged_file_len(m_dir, *id, 0));
    EXPECT_EQ(fs::file_size(m_dir / *id), 0u);
    ASSERT_TRUE(set_staged_file_len(m_dir, *id, 5));
    EXPECT_EQ(read(*id), std::string(5, '\0'));

    std::string digits;
    for (char c : *id)
        if (c != '-')
            digits.push_back(static_cast<char>(std::toupper(c)));
    ASSERT_TRUE(remove_staged_file(m_dir, digits));
    EXPECT_FALSE(fs::exists(m_dir / *id));
    // Removing a file that is already gone counts as success, so a caller may repeat it.
    EXPECT_TRUE(remove_staged_file(m_dir, *id));
    EXPECT_TRUE(fs::exists(m_dir / *other));
}

TEST_F(StagedStore, ModesArePrivate)
{
    auto id = create_staged_file(m_dir);
    ASSERT_TRUE(id);
    struct stat info;
    ASSERT_EQ(stat(m_dir.c_str(), &info), 0);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so none of those may
    // be set either.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((m_dir / *id).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(StagedStore, ErrorsCarryTheSystemText)
{
    std::string missing = "00000000-0000-0000-0000-000000000000";
    // This makes the folder exist, so the errors below come from the absent file alone.
    ASSERT_TRUE(create_staged_file(m_dir));
    std::uint8_t byte[] = { 1 };
    EXPECT_EQ(append_staged_file(m_dir, missing, byte).error().message(), "No such file or directory (os error 2)");
    EXPECT_EQ(write_staged_file_at(m_dir, missing, 0, byte).error().message(), "No such file or directory (os error 2)");
    EXPECT_EQ(set_staged_file_len(m_dir, missing, 0).error().message(), "No such file or directory (os error 2)");
    EXPECT_TRUE(remove_staged_file(m_dir, missing));
    EXPECT_FALSE(fs::exists(m_dir / missing));

    auto refused = append_staged_file(m_dir, "../x", byte);
    EXPECT_EQ(refused.error().message(), "That file was never staged by this app");
    EXPECT_EQ(refused.error().code(), Error::Code::InvalidArgument);
    EXPECT_EQ(remove_staged_file(m_dir, "../x").error().message(), "That file was never staged by this app");

    auto id = *create_staged_file(m_dir);
    std::uint8_t some[] = { 'a', 'b' };
    ASSERT_TRUE(append_staged_file(m_dir, id, some));
    // 2^63 is one more than a signed 64-bit offset can hold. The write passes on the system's
    // refusal while the length call fails in the integer conversion, and the two bytes stay as
    // they were.
    EXPECT_EQ(write_staged_file_at(m_dir, id, 1ull << 63, byte).error().message(), "Invalid argument (os error 22)");
    EXPECT_EQ(set_staged_file_len(m_dir, id, 1ull << 63).error().message(),
        "out of range integral type conversion attempted");
    EXPECT_EQ(read(id), "ab");
}

TEST_F(StagedStore, LinksAreNeverFollowed)
{
    ASSERT_TRUE(create_staged_file(m_dir));
    fs::path target = m_root / "elsewhere";
    std::ofstream(target) << "keep";
    std::string id = "11111111-2222-4333-8444-555555555555";
    fs::create_symlink(target, m_dir / id);
    std::uint8_t byte[] = { 'x' };
    EXPECT_EQ(append_staged_file(m_dir, id, byte).error().message(), "Too many levels of symbolic links (os error 40)");
    // Following the link here would empty the target, which the read below would show.
    EXPECT_FALSE(set_staged_file_len(m_dir, id, 0));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");

    // A link in place of the folder itself is refused too.
    fs::path linked = m_root / "linked-staged";
    fs::create_directory_symlink(m_root, linked);
    EXPECT_EQ(create_staged_file(linked).error().message(), "Too many levels of symbolic links (os error 40)");
}

TEST_F(StagedStore, HolderRemovesOnceAndLogsWhatFails)
{
    auto id = *create_staged_file(m_dir);
    std::ostringstream log;
    {
        StagedMedia holder([this]() -> Result<fs::path> { return m_dir; }, "{" + id + "}", log);
        // Both objects are destroyed at the closing brace, and neither may log anything. Moving
        // alone must leave the file in place.
        StagedMedia moved = std::move(holder);
        EXPECT_TRUE(fs::exists(m_dir / id));
    }
    EXPECT_FALSE(fs::exists(m_dir / id));
    EXPECT_EQ(log.str(), "");
    {
        StagedMedia gone([this]() -> Result<fs::path> { return m_dir; }, id, log);
    }
    EXPECT_EQ(log.str(), "");
    {
        StagedMedia bad([this]() -> Result<fs::path> { return m_dir; }, "abc", log);
    }
    EXPECT_EQ(log.str(), "[upload] could not discard staged media: That file was never staged by this app\n");
    log.str("");
    {
        // The id is valid but the folder lookup fails; its message is logged after the same
        // prefix.
        StagedMedia no_dir([]() -> Result<fs::path> { return fail(Error::io("unknown path")); }, id, log);
    }
    EXPECT_EQ(log.str(), "[upload] could not discard staged media: unknown path\n");
}

}
}
