// The media file commands through the command registry, against the fake
// media host over real TLS, on real folders.

#include "src/media_files/media_file_store.h"

#include "src/media_proxy/tests/media_service_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace std::chrono_literals;
using namespace tovix;
using namespace tovix::media;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Both keys are 32 lowercase hex digits; the same digits in uppercase are refused below.
std::string const key1 = "0123456789abcdef0123456789abcdef";
std::string const key2 = "fedcba9876543210fedcba9876543210";

// The process's resident and peak memory (VmRSS, VmHWM) in bytes.
uint64_t status_bytes(std::string_view field)
{
    // A line such as "VmRSS:", a tab and "2048 kB" gives 2097152: stoull skips the padding and
    // stops at the unit. The field must include its colon.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field))
            return std::stoull(line.substr(field.size() + 1)) * 1024;
    return 0;
}

// Gives each test its own registry with the commands bound to the fixture's context. call() runs
// one command to its end and reduces the reply to plain JSON.
class MediaFileStoreTest : public test::MediaServiceTest {
protected:
    void SetUp() override
    {
        MediaServiceTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so this one has to
        // stop by itself.
        if (HasFatalFailure())
            return;
        add_media_file_commands(m_registry, context());
    }

    // The command's answer: JSON, the error's JSON under "error", or the bytes as text under "bytes".
    json call(std::string const& command, json args)
    {
        auto const* handler = m_registry.find(command);
        // EXPECT and not ASSERT, which can't be used in a function that returns a value.
        EXPECT_TRUE(handler);
        auto const& async = std::get<AsyncCommand>(*handler);
        auto outer = runtime().block_on(async(CommandCall { CommandArgs(command, std::move(args)), "main", {} }));
        EXPECT_TRUE(outer);
        auto& reply = *outer;
        if (!reply)
            return json { { "error", json::parse(reply.error().dump()) } };
        if (auto* bytes = std::get_if<CommandBytes>(&*reply))
            return json { { "bytes", std::string(bytes->begin(), bytes->end()) } };
        // Going through text turns CommandJson into the test's own json type.
        return json::parse(std::get<CommandJson>(*reply).dump());
    }

    json download(std::string const& path, std::string const& name = key1)
    {
        return call("media_file_download", { { "dir", "media" }, { "name", name }, { "url", service().url(path) } });
    }

    static std::string message(json const& answer) { return answer["error"].value("message", answer["error"].dump()); }

    // Moves access and modification time back together; the sweep reads only the modification
    // time. A link would be changed itself, not its target.
    void set_age(fs::path const& path, int seconds)
    {
        struct timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= seconds;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    // Counts finished files as well as parts; a folder that was never created has none.
    bool leftovers() const
    {
        if (!fs::exists(m_data / "media"))
            return false;
        return !fs::is_empty(m_data / "media");
    }

    CommandRegistry m_registry;
};

}

TEST_F(MediaFileStoreTest, DownloadAnswersSizeHashAndType)
{
    ASSERT_TRUE(service().script("GET /media/blob/3", json { { "status", 200 }, { "headers", { { "content-type", "Image/PNG; x=y" } } }, { "body", "abc" } }));
    // Called directly, because nlohmann::json sorts its keys and call() would lose the field order
    // compared below.
    auto saved = *runtime().block_on(media_file_download(context(), "media", key1, service().url("/media/blob/3")));
    ASSERT_TRUE(saved);
    // The hash is the well-known SHA-256 of "abc".
    EXPECT_EQ(saved->dump(), R"({"mimeType":"image/png","sizeBytes":3,"contentHash":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})");
    struct stat info {};
    ASSERT_EQ(stat((m_data / "media").c_str(), &info), 0);
    // Folder and file are open to their owner only.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((m_data / "media" / key1).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(call("media_file_read", { { "dir", "media" }, { "name", key1 } })["bytes"], "abc");

    // Only a space stands before the ';', so no type is left after trimming.
    ASSERT_TRUE(service().script("GET /media/blob/3", json { { "status", 200 }, { "headers", { { "content-type", " ; x" } } }, { "body", "abc" } }));
    EXPECT_TRUE(download("/media/blob/3")["mimeType"].is_null());
}

TEST_F(MediaFileStoreTest, DownloadFailuresLeaveNothingBehind)
{
    ASSERT_TRUE(service().script("GET /media/blob/3", json { { "status", 404 }, { "body", "gone" } }));
    EXPECT_EQ(message(download("/media/blob/3")), "media download answered 404");
    EXPECT_FALSE(fs::exists(m_data / "media")) << "no folder for a refused download";

    // This answer is a success without a body, so the folder and a part are created first and the
    // part must be gone again.
    EXPECT_EQ(message(download("/media/blob/0")), "media download was empty");
    EXPECT_FALSE(leftovers());

    // The limit is inclusive: 1000 bytes fail against 999 and pass against 1000.
    auto limited = *runtime().block_on(media_file_download(context(), "media", key1, service().url("/media/blob/1000"), 999));
    ASSERT_FALSE(limited);
    EXPECT_EQ(*limited.error().text(), "media download is too large");
    EXPECT_FALSE(leftovers());
    auto exact = *runtime().block_on(media_file_download(context(), "media", key1, service().url("/media/blob/1000"), 1000));
    EXPECT_TRUE(exact);

    EXPECT_EQ(message(download("/media/blob/3", "0123456789ABCDEF0123456789ABCDEF")), "not a media file: media/0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(message(call("media_file_read", { { "dir", "media" }, { "name", key2 } })), "media file: No such file or directory");
    // The folder and name are valid here, so the refusal comes from the URL alone.
    auto outside = call("media_file_download", { { "dir", "media" }, { "name", key2 }, { "url", "https://elsewhere.test/x" } });
    EXPECT_TRUE(message(outside).find("not on an allowed host") != std::string::npos) << outside.dump();
}

TEST_F(MediaFileStoreTest, OneGibibytePlusOneIsRefusedWithBoundedMemory)
{
    // On Linux, writing 5 here resets the peak in VmHWM to the current resident size, so earlier
    // tests don't count.
    std::ofstream("/proc/self/clear_refs") << "5";
    uint64_t const before = status_bytes("VmRSS:");
    // One byte over the default limit, so the refusal comes only at the very end of the body.
    auto big = download("/media/stream/1073741825");
    uint64_t const peak = status_bytes("VmHWM:");
    EXPECT_EQ(message(big), "media download is too large");
    EXPECT_FALSE(leftovers());
    // The min keeps the unsigned difference from wrapping if the peak reads lower than before.
    // Holding the body in memory would far exceed 16 MiB.
    EXPECT_LT(peak - std::min(peak, before), 16u * 1024 * 1024) << "peak growth " << (peak - before);
}

TEST_F(MediaFileStoreTest, ASlowBodyIsNotCutByTheRequestTimeout)
{
    make_client({ .request_timeout = 2s });
    // Five pieces of 100 bytes, a second apart, take longer than the 2 s timeout.
    auto slow = download("/media/stream/500?pieceBytes=100&trickleMs=1000");
    EXPECT_EQ(slow["sizeBytes"], 500) << slow.dump();
}

TEST_F(MediaFileStoreTest, SweepAndDelete)
{
    // The folder does not exist yet, so keep comes back untouched, with key2 twice.
    EXPECT_EQ(call("media_file_sweep", { { "dir", "media" }, { "keep", { key2, key1, key2 } } }).dump(),
        json({ { "missing", { key2, key1, key2 } }, { "removed", 0 } }).dump());
    fs::create_directories(m_data / "media");
    // Now the names go through a set: each appears once, and key1 sorts first because '0' comes
    // before 'f'.
    EXPECT_EQ(call("media_file_sweep", { { "dir", "media" }, { "keep", { key2, key1, key2 } } })["missing"], json({ key1, key2 }));

    auto folder = m_data / "media";
    // The ages lie a second to either side of the limits, 300 s for keys and 3600 s for parts. The
    // two very old files stay for other reasons: notes.txt is neither kind, and key1 is in keep.
    struct Aged {
        std::string name;
        int age;
        bool stays;
    } files[] = {
        { "00000000000000000000000000000299", 299, true },
        { "00000000000000000000000000000301", 301, false },
        { "a.part", 3599, true },
        { "b.part", 3601, false },
        { "notes.txt", 100000, true },
        { key1, 100000, true },
    };
    for (auto const& file : files) {
        std::ofstream(folder / file.name) << "x";
        // The temporary stream is closed by now; a later write would renew the time.
        set_age(folder / file.name, file.age);
    }
    // The sweep matches kept names without looking at the file type, so this directory counts as
    // found and missing is empty.
    fs::create_directories(folder / key2);
    auto swept = call("media_file_sweep", { { "dir", "media" }, { "keep", { key1, key2 } } });
    // These are the key aged 301 s and b.part.
    EXPECT_EQ(swept["removed"], 2);
    EXPECT_EQ(swept["missing"], json::array());
    for (auto const& file : files)
        EXPECT_EQ(fs::exists(folder / file.name), file.stays) << file.name;

    // Only key1 is a media key; the other two are passed over without an error.
    EXPECT_TRUE(call("media_file_delete", { { "dir", "media" }, { "names", { key1, "notes.txt", "../x" } } }).is_null());
    EXPECT_FALSE(fs::exists(folder / key1));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    // The folder check minds case and the full prefix, so "Media" and "medi" both fail.
    EXPECT_EQ(message(call("media_file_delete", { { "dir", "Media" }, { "names", json::array() } })), "not a media folder: Media");
    EXPECT_EQ(message(call("media_file_sweep", { { "dir", "medi" }, { "keep", json::array() } })), "not a media folder: medi");
}
