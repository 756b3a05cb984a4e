// A 100 MiB streamed upload through the whole send path to the fake
// service's sink (which discards what it reads) must not grow the process by
// more than a few chunk buffers. Not built into the sanitizer runs, whose
// shadow memory and quarantine keep freed memory resident on purpose.

#include "tovix-api/src/request/api_request.h"
#include "tovix-api/tests/process_memory.h"
#include "tovix-api/tests/service_fixture.h"
#include "tovix-api/tests/upload_sources.h"

#include <cstdio>

using namespace tovix::api;
using test_support::PatternSource;
using test_support::status_kib;

namespace {

class StreamedUploadMemory : public test_support::ServiceTest { };

}

TEST_F(StreamedUploadMemory, HundredMegabyteUploadGrowsThePeakByUnderFourMegabytes)
{
    auto core = MUST(ApiCore::create(runtime(), test_support::test_settings(service().origin())));
    auto auth = std::make_shared<AuthState>(signed_in("memory"));
    auto upload = [&](uint64_t size) {
        return run(execute_request(ApiRequest(core, auth, "POST", "/api/v1/uploads/sink").stream("video/mp4", std::make_shared<PatternSource>(size))));
    };
    // The transport, its thread, the connection and TLS are set up first, so
    // only what the size of the body costs is measured.
    auto warm = upload(1 << 20);
    ASSERT_TRUE(warm && warm->status == 200);

    test_support::reset_peak_rss();
    long const before = status_kib("VmRSS");
    constexpr uint64_t size = 100ull << 20;
    auto answer = upload(size);
    long const growth = status_kib("VmHWM") - before;
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(nlohmann::json::parse(answer->body)["received"], size);

    RecordProperty("peak_growth_kib", std::to_string(growth));
    std::printf("peak RSS growth over a 100 MiB streamed upload: %ld KiB\n", growth);
    EXPECT_LT(growth, 4 * 1024);
}
