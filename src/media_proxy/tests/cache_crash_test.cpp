// The image cache on disk under SIGKILL at random points: an entry is whole
// (the old picture or the new one) and the next open leaves no temporary.

#include "src/media_proxy/disk_cache.h"

#include "tests/kill_rounds/kill_rounds.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace tovix;
using namespace tovix::media;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t s_body_size = 3 << 20;

MediaBody picture(std::uint64_t generation)
{
    return { "image/jpeg", std::make_shared<std::string const>(crash::generation_content(generation, s_body_size)) };
}

TEST(DiskCacheCrash, EntriesAreWholeAndTemporariesGoAtOpen)
{
    char pattern[] = "/tmp/tovix-cache-crash-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    fs::path base = pattern;
    std::string const key = "tovix://media/picture";
    {
        auto cache = DiskCache::open(base);
        ASSERT_TRUE(cache);
        ASSERT_FALSE(cache->write(key, picture(0)));
    }
    std::uint64_t newest = 0;
    int torn_left = 0;
    crash::run_kill_rounds({ .seed = 39 }, [&](std::uint64_t generation) {
        static auto cache = DiskCache::open(base);
        return cache && !cache->write(key, picture(generation));
    }, [&](int) {
        if (crash::file_names(base / "media-cache").size() > 1)
            ++torn_left;
        auto cache = DiskCache::open(base);
        ASSERT_TRUE(cache);
        EXPECT_EQ(crash::file_names(base / "media-cache"), std::vector { DiskCache::file_name(key) });
        auto entry = cache->read(key);
        ASSERT_TRUE(entry);
        EXPECT_EQ(*entry->content_type, "image/jpeg");
        auto generation = crash::whole_generation(*entry->body, s_body_size);
        ASSERT_TRUE(generation) << "the entry is torn";
        newest = std::max(newest, *generation);
        EXPECT_EQ(cache->total(), 2 + 10 + s_body_size);
    });
    // The kills landed both between and inside writes.
    EXPECT_GT(newest, 0u);
    EXPECT_GT(torn_left, 0);
    fs::remove_all(base);
}

}
