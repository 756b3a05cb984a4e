// Media downloads under SIGKILL at random points, over real TLS from the fake
// media host: the file under its key is the whole download, and the sweep
// removes the part files the killed downloads left at once.

#include "src/media_files/media_file_store.h"

#include "src/media_proxy/tests/media_service_fixture.h"
#include "tests/kill_rounds/kill_rounds.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace std::chrono_literals;
using namespace tovix;
using namespace tovix::media;
namespace fs = std::filesystem;

namespace {

std::string const s_key = "0123456789abcdef0123456789abcdef";
constexpr char const* s_data_variable = "TOVIX_KILL_DATA_DIR";

class DownloadCrash : public test::MediaServiceTest {
protected:
    Result<CommandJson, AppError> download()
    {
        return *runtime().block_on(media_file_download(context(), "media", s_key, service().url("/media/blob/3000000")));
    }
};

// The writer of the rounds below, in a process of its own: downloads over and
// over into the folder it is given until it is killed. Disabled, so that only
// the rounds run it.
TEST_F(DownloadCrash, DISABLED_Writer)
{
    char const* data = std::getenv(s_data_variable);
    if (!std::getenv("TOVIX_KILL_ROUND") || !data)
        GTEST_SKIP() << "the writer runs only as a child of the kill rounds";
    m_data = data;
    for (;;) {
        if (!download())
            ::_exit(3);
    }
}

TEST_F(DownloadCrash, FilesAreWholeAndTheSweepRemovesLeftovers)
{
    auto first = download();
    ASSERT_TRUE(first) << first.error().display();
    auto folder = m_data / "media";
    auto whole = crash::read_file(folder / s_key);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->size(), 3000000u);
    ::setenv(s_data_variable, m_data.c_str(), 1);
    int parts_seen = 0;
    // The writer is a whole test process that connects before it writes; on
    // a busy two-core machine its start alone can take half a second.
    crash::run_kill_rounds_exec({ .seed = 39, .longest_delay = 1500ms },
        { crash::this_binary().string(), "--gtest_also_run_disabled_tests", "--gtest_filter=DownloadCrash.DISABLED_Writer" }, [&](int) {
            auto names = crash::file_names(folder);
            parts_seen += names.size() > 1;
            EXPECT_EQ(crash::read_file(folder / s_key), whole) << "the file is torn";
            auto swept = sweep_media_dir(folder, { s_key }, 300s);
            ASSERT_TRUE(swept);
            EXPECT_EQ(crash::file_names(folder), std::vector { s_key });
        });
    ::unsetenv(s_data_variable);
    EXPECT_GT(parts_seen, 0);
}

}
