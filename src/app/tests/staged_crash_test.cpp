// Staged media under SIGKILL at random points. Staged files are filled in
// place by design (the page appends piece by piece): a killed run leaves a
// prefix of what was sent, never other bytes, and the next start removes
// the whole folder.

#include "src/app/staged_media.h"
#include "src/media/staged_store.h"

#include "tests/kill_rounds/kill_rounds.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace tovix;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t s_piece = 16 << 10;
constexpr std::size_t s_file_size = 1 << 20;

TEST(StagedMediaCrash, FilesHoldAPrefixAndTheNextStartClearsTheFolder)
{
    char pattern[] = "/tmp/tovix-staged-crash-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    fs::path cache = pattern;
    auto dir = app::staged_media_dir(cache);
    std::string const sent = crash::generation_content(7, s_file_size);
    int rounds_with_files = 0;
    crash::run_kill_rounds({ .seed = 39, .longest_delay = std::chrono::milliseconds(30) }, [&](std::uint64_t) {
        auto id = media::create_staged_file(dir);
        if (!id)
            return false;
        for (std::size_t at = 0; at < sent.size(); at += s_piece) {
            auto piece = std::string_view(sent).substr(at, s_piece);
            auto bytes = media::ByteView(reinterpret_cast<std::uint8_t const*>(piece.data()), piece.size());
            if (!media::append_staged_file(dir, *id, bytes))
                return false;
        }
        return true;
    }, [&](int) {
        auto names = crash::file_names(dir);
        rounds_with_files += !names.empty();
        for (auto const& name : names) {
            auto bytes = crash::read_file(dir / name);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(*bytes, sent.substr(0, bytes->size())) << name;
        }
        std::ostringstream log;
        app::clear_staged_media(dir, log);
        EXPECT_EQ(log.str(), "");
        EXPECT_FALSE(fs::exists(dir));
    });
    EXPECT_GT(rounds_with_files, 0);
    fs::remove_all(cache);
}

}
