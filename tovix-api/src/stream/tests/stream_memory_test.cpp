// A 100 MB streamed body through the pump must not grow the process by more
// than a few chunk buffers. Not run under ASan, whose quarantine keeps freed
// buffers resident on purpose.

#include "tovix-api/src/stream/stream_body.h"
#include "tovix-api/tests/process_memory.h"
#include "tovix-api/tests/upload_sources.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

using namespace tovix::api;
using test_support::PatternSource;
using test_support::status_kib;

TEST(StreamBodyMemory, HundredMegabyteBodyGrowsThePeakByUnderFourMegabytes)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "ASan keeps freed memory resident";
#endif
    // Reset the peak so only this transfer counts.
    test_support::reset_peak_rss();
    long const before = status_kib("VmRSS");

    constexpr uint64_t size = 100ull * 1024 * 1024;
    auto progress = std::make_shared<std::atomic<uint64_t>>(0);
    auto [body, control] = make_stream_body(std::make_shared<PatternSource>(size), progress);
    std::mutex mutex;
    std::condition_variable woken;
    bool signalled = false;
    body.set_waker([&] {
        std::lock_guard lock(mutex);
        signalled = true;
        woken.notify_all();
    });
    for (;;) {
        auto frame = body.next_frame();
        if (frame.status == StreamBody::Status::Pending) {
            std::unique_lock lock(mutex);
            woken.wait(lock, [&] { return signalled; });
            signalled = false;
            continue;
        }
        if (frame.status != StreamBody::Status::Data)
            break;
    }
    body.set_waker({});
    EXPECT_EQ(progress->load(), size);

    long const growth = status_kib("VmHWM") - before;
    RecordProperty("peak_growth_kib", std::to_string(growth));
    std::printf("peak RSS growth over a 100 MiB body: %ld KiB\n", growth);
    EXPECT_LT(growth, 4 * 1024);
}
