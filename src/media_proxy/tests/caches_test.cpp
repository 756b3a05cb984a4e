/*
 * Tests the memory cache's size classes and eviction, the disk cache's file layout, admission and
 * eviction, and how a proxy reset empties both. Each disk test works in a temporary folder of its
 * own, which the fixture creates and removes, and checks the files directly as well as through the
 * cache. The eviction test sets file times by hand, so the order does not hang on how fast it
 * runs. The proxy tests read the generation before a reset and use it again afterwards, as a slow
 * fetch would.
 */
#include "src/media_proxy/disk_cache.h"
#include "src/media_proxy/media_proxy.h"
#include "src/media_proxy/memory_cache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace tovix::media;
namespace fs = std::filesystem;

namespace {

// The default type is 9 characters long, which the file sizes computed below rely on.
MediaBody body_of(size_t size, std::optional<std::string> type = "image/png")
{
    return MediaBody { std::move(type), std::make_shared<std::string const>(size, 'x') };
}

class DiskCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/media-cache-test-XXXXXX";
        m_base = mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(m_base); }

    // Sets access and modification time alike, so the age is the same whichever of the two is
    // read.
    void set_age(fs::path const& path, int seconds_ago)
    {
        struct timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= seconds_ago;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    fs::path m_base;
    std::ostringstream m_log;
};

}

// The sizes sit on the class borders: 131072 bytes still count as small, 131073 as large, and
// 16777217 is one byte too many for the cache to take at all.
TEST(MemoryCache, SizeClassesAndLeastRecentlyUsed)
{
    MemoryCache cache;
    cache.insert("small", body_of(131072));
    EXPECT_EQ(cache.small_bytes(), 131072u);
    cache.insert("large0", body_of(131073));
    EXPECT_EQ(cache.large_bytes(), 131073u);
    cache.insert("huge", body_of(16777217));
    EXPECT_FALSE(cache.contains("huge"));

    // 32 MiB of large bodies: the least recently used large ones go, the
    // small one stays.
    cache.insert("a", body_of(16777216));
    // With large0 the large class would hold 131073 + 2 * 16777216 = 33685505 bytes, above the
    // limit of 33554432. Dropping large0 leaves exactly the limit, so "a" stays.
    cache.insert("b", body_of(16777216));
    EXPECT_FALSE(cache.contains("large0"));
    // The lookup makes "a" more recent than "b", so "b" is the one that goes when "c" needs room.
    ASSERT_TRUE(cache.lookup("a"));
    cache.insert("c", body_of(16777216));
    EXPECT_TRUE(cache.contains("a"));
    EXPECT_FALSE(cache.contains("b"));
    EXPECT_TRUE(cache.contains("small"));
    EXPECT_LE(cache.large_bytes(), MemoryCache::class_limit);
    // Replacing an entry counts its size once.
    cache.insert("small", body_of(10));
    EXPECT_EQ(cache.small_bytes(), 10u);
}

TEST_F(DiskCacheTest, LayoutAdmissionAndMisses)
{
    auto cache = DiskCache::open(m_base);
    ASSERT_TRUE(cache) << cache.error().message();
    struct stat info {};
    ASSERT_EQ(stat(cache->dir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // 4194304 bytes is the largest body admitted. The other three are refused for one byte too
    // many, for not being an image, and for having no type.
    cache->write("https://h/exact", body_of(4194304));
    cache->write("https://h/over", body_of(4194305));
    cache->write("https://h/video", body_of(10, "video/mp4"));
    cache->write("https://h/untyped", body_of(10, std::nullopt));
    EXPECT_TRUE(fs::exists(cache->dir() / DiskCache::file_name("https://h/exact")));
    for (char const* refused : { "https://h/over", "https://h/video", "https://h/untyped" })
        EXPECT_FALSE(fs::exists(cache->dir() / DiskCache::file_name(refused))) << refused;

    cache->write("https://h/p.png", MediaBody { "image/png", std::make_shared<std::string const>("PNG") });
    auto path = cache->dir() / DiskCache::file_name("https://h/p.png");
    EXPECT_EQ(path.filename().string().size(), 64u);
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    // Two bytes of type length with the high byte first (0, 9), the 9 bytes of the type, then the
    // body: 2 + 9 + 3 = 14. The length is passed explicitly because the literal starts with a zero
    // byte.
    EXPECT_EQ(content, std::string("\x00\x09image/pngPNG", 14));
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto hit = cache->read("https://h/p.png");
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit->content_type, "image/png");
    EXPECT_EQ(*hit->body, "PNG");
    // No temporary file is left.
    for (auto const& entry : fs::directory_iterator(cache->dir()))
        EXPECT_FALSE(entry.path().string().ends_with(".tmp"));

    // Two damaged files put in place behind the cache's back: one too short for the length field,
    // and one that announces 9 type bytes but holds 5. Both must read as misses.
    std::ofstream(cache->dir() / DiskCache::file_name("one")) << "x";
    std::ofstream(cache->dir() / DiskCache::file_name("short")) << std::string("\x00\x09image", 7);
    EXPECT_FALSE(cache->read("one"));
    EXPECT_FALSE(cache->read("short"));
    EXPECT_FALSE(cache->read("absent"));
}

TEST_F(DiskCacheTest, EvictsOldestAndIndexesAtOpen)
{
    {
        auto first = DiskCache::open(m_base);
        ASSERT_TRUE(first);
        first->write("old", body_of(100));
        first->write("mid", body_of(100));
    }
    auto dir = m_base / "media-cache";
    // Without set ages the two files would be almost equally old, and which one goes first would
    // be left to chance.
    set_age(dir / DiskCache::file_name("old"), 300);
    set_age(dir / DiskCache::file_name("mid"), 200);
    // Each file is 2 + 9 + 100 bytes; the limit holds two of them.
    auto cache = DiskCache::open(m_base, 2 * 111);
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->total(), 222u);
    // A read makes a file young again.
    ASSERT_TRUE(cache->read("old"));
    // Three files would take 333 bytes against a limit of 222, so one must go. "old" was just
    // read, which leaves "mid" as the oldest.
    cache->write("new", body_of(100));
    EXPECT_TRUE(fs::exists(dir / DiskCache::file_name("old")));
    EXPECT_FALSE(fs::exists(dir / DiskCache::file_name("mid")));
    EXPECT_TRUE(fs::exists(dir / DiskCache::file_name("new")));
    EXPECT_EQ(cache->total(), 222u);

    cache->clear();
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(cache->total(), 0u);
}

TEST_F(DiskCacheTest, UnusableFolderAndFailedWrite)
{
    std::ofstream(m_base / "file") << "x";
    // The base is a regular file, so no cache folder can be made below it.
    auto refused = DiskCache::open(m_base / "file");
    EXPECT_FALSE(refused);

    auto cache = DiskCache::open(m_base);
    ASSERT_TRUE(cache);
    // The folder vanishes under an open cache: the write must report an error and must not count
    // the bytes it failed to store.
    fs::remove_all(cache->dir());
    EXPECT_TRUE(cache->write("k", body_of(10)));
    EXPECT_EQ(cache->total(), 0u);
}

TEST(MediaProxyState, ResetEmptiesAndDropsLateInserts)
{
    MediaProxy proxy({ ".cdn.test", "" });
    // Taken before the reset, this value marks the inserts as belonging to the earlier session.
    auto before = proxy.generation();
    proxy.memory_insert("k", body_of(10), before);
    proxy.record_failure("k", MediaFailureReport {}, before);
    EXPECT_TRUE(proxy.memory_lookup("k"));
    proxy.reset_media_proxy();
    EXPECT_FALSE(proxy.memory_lookup("k"));
    EXPECT_FALSE(proxy.find_failure("k"));
    EXPECT_EQ(proxy.memory_bytes(), 0u);
    // A fetch that started before the reset inserts nothing after it.
    proxy.memory_insert("k", body_of(10), before);
    proxy.record_failure("k", MediaFailureReport {}, before);
    proxy.mark_windowed("k", tovix::TimePoint {}, before);
    EXPECT_FALSE(proxy.memory_lookup("k"));
    EXPECT_FALSE(proxy.find_failure("k"));
    EXPECT_FALSE(proxy.is_windowed("k", tovix::TimePoint {}));
    // An empty proxy resets quietly.
    proxy.reset_media_proxy();
}

TEST_F(DiskCacheTest, ASessionChangeEmptiesTheAttachedCache)
{
    MediaProxy proxy({ ".cdn.test", "" }, &m_log);
    auto cache = DiskCache::open(m_base);
    ASSERT_TRUE(cache);
    cache->write("https://h/p.png", body_of(10));
    proxy.attach_disk_cache(std::move(*cache));
    proxy.reset_media_proxy();
    // The reset empties the attached cache but keeps it attached, and its folder stays for later
    // writes.
    EXPECT_TRUE(proxy.disk_cache_enabled());
    EXPECT_TRUE(fs::is_directory(m_base / "media-cache"));
    EXPECT_TRUE(fs::is_empty(m_base / "media-cache"));
}
