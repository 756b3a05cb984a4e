// A 100 MB streamed body through the pump must not grow the process by more
// than a few chunk buffers. Not run under ASan, whose quarantine keeps freed
// buffers resident on purpose.

#include "tovix-api/src/stream/stream_body.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

using namespace tovix::api;

namespace {

class PatternSource final : public BodySource {
public:
    explicit PatternSource(uint64_t size)
        : m_size(size)
    {
    }
    uint64_t len() const override { return m_size; }
    IoResult<std::unique_ptr<BodyReader>> open() const override { return std::make_unique<Reader>(m_size); }
    IoResult<Sha256Digest> digest() const override { return sha256_of_reader(*open()); }

private:
    struct Reader final : BodyReader {
        explicit Reader(uint64_t left)
            : left(left)
        {
        }
        IoResult<size_t> read(std::span<uint8_t> buffer) override
        {
            size_t const n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), left));
            for (size_t i = 0; i < n; i += 4096)
                buffer[i] = static_cast<uint8_t>(left + i);
            left -= n;
            return n;
        }
        uint64_t left;
    };
    uint64_t m_size;
};

long status_kib(std::string const& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":"))
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

}

TEST(StreamBodyMemory, HundredMegabyteBodyGrowsThePeakByUnderFourMegabytes)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "ASan keeps freed memory resident";
#endif
    // Reset the peak so only this transfer counts.
    std::ofstream("/proc/self/clear_refs") << "5";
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
