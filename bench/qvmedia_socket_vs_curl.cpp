// A 256 MiB streamed body from the fake media host through the video
// element's road (a real "qvmedia-open" message carrying one end of a socket
// pair, the handler, the pump, the registry and the socket writer) against
// libcurl fetching the same URL from the same host, in alternating rounds.
// Prints the median throughputs, their ratio and the peak memory growth of
// the process during the socket transfers.
//
//   tests/fake-service/fixture.sh start /tmp/fake
//   TOVIX_FAKE_SERVICE_STATE=/tmp/fake/state.json build/test/bench/qvmedia_socket_vs_curl [rounds]
//   tests/fake-service/fixture.sh stop /tmp/fake

#include "src/media_proxy/element.h"
#include "src/media_proxy/media_uri.h"
#include "src/media_proxy/stream_registry.h"
#include "tests/fake-service/native/fake_service.h"
#include "tovix-api/src/client/api_client.h"
#include "tovix-api/src/client/device_info.h"
#include "tovix-api/tests/process_memory.h"

#include "runtime/runtime.h"

#include <gio/gunixfdlist.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace tovix;

namespace {

// Used both to build the URL and to check the answer, so the two cannot drift apart.
constexpr uint64_t s_size = 268435456;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds the whole process has used (every thread, user and system).
double process_cpu_seconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // Dividing by a floating-point 1e6 keeps the fraction: 2 s and 500,000 us give 2.5.
    auto seconds = [](timeval t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The fake's blob pattern, (i * 31 + 7) & 0xff, repeats every 256 bytes.
struct PatternCheck {
    // Two periods long, so that a 256-byte comparison can begin at any phase: the furthest one
    // starts at 255 and ends at 511, still inside the table.
    std::array<uint8_t, 512> period {};
    // Bytes taken so far, which is also the phase for the next piece. through_curl returns it as
    // the body length.
    uint64_t offset { 0 };
    // Goes false at the first mismatch and stays so; take then ignores whatever follows.
    bool ok { true };

    PatternCheck()
    {
        for (std::size_t i = 0; i < period.size(); ++i)
            period[i] = static_cast<uint8_t>((i * 31 + 7) & 0xff);
    }

    void take(char const* data, std::size_t size)
    {
        // Pieces may have any length, since the phase is carried over in offset. After a first
        // piece of 300 bytes, compared as 256 and 44, the next one starts at phase 300 % 256 = 44.
        while (size > 0 && ok) {
            std::size_t const at = offset % 256;
            std::size_t const n = std::min<std::size_t>(size, 256);
            ok = std::memcmp(data, period.data() + at, n) == 0;
            data += n;
            size -= n;
            offset += n;
        }
    }
};

// Always reports the full size as consumed, even on a mismatch, because a smaller number would
// make libcurl abort the transfer. The mismatch is left in the check's ok for the caller to read.
std::size_t check_cb(char* data, std::size_t size, std::size_t count, void* user)
{
    static_cast<PatternCheck*>(user)->take(data, size * count);
    return size * count;
}

// One transfer through the element's road; the bytes read, or 0 on a wrong answer.
uint64_t through_socket(media::ElementRoad& road, std::string const& uri)
{
    // pair[0] stays here for reading; pair[1] travels inside the message.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    GUnixFDList* list = g_unix_fd_list_new();
    // The list stores a duplicate of the descriptor, so this function's own copy is closed next.
    // Left open, it would keep the socket alive and the read loop would never see the end of the
    // stream.
    g_unix_fd_list_append(list, pair[1], nullptr);
    ::close(pair[1]);
    // "(st)" is a string and an unsigned 64-bit number. The explicit guint64 matters because
    // variadic arguments are not converted to the width the format expects.
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list("qvmedia-open", g_variant_new("(st)", uri.c_str(), guint64 { 0 }), list);
    // The new message has a floating reference; sinking it makes this function an owner, matched
    // by the unref after the handler has run.
    g_object_ref_sink(message);
    g_object_unref(list);
    media::on_media_user_message(nullptr, message, &road);
    // The message owns the descriptor list, so holding on to it would also hold the writing end
    // open.
    g_object_unref(message);

    std::vector<char> buffer(262144);
    std::string header;
    PatternCheck check;
    uint64_t body = 0;
    // End of stream, a read error and 30 seconds of silence all leave the loop the same way. The
    // checks below and the caller's comparison of the byte count tell a full transfer from a
    // broken one.
    for (;;) {
        pollfd watched { .fd = pair[0], .events = POLLIN, .revents = 0 };
        if (::poll(&watched, 1, 30000) <= 0)
            break;
        ssize_t n = ::read(pair[0], buffer.data(), buffer.size());
        if (n <= 0)
            break;
        std::size_t used = 0;
        // The 16 header bytes may be split over several reads. If the first read brings 10, all go
        // to the header; the next gives it 6 and the rest is body.
        if (header.size() < 16) {
            used = std::min<std::size_t>(16 - header.size(), static_cast<std::size_t>(n));
            header.append(buffer.data(), used);
        }
        check.take(buffer.data() + used, static_cast<std::size_t>(n) - used);
        body += static_cast<std::size_t>(n) - used;
    }
    ::close(pair[0]);
    uint64_t status = 0, total = 0;
    // The header is two 8-byte integers in the machine's own byte order, status then total size. A
    // stream that ended before 16 bytes leaves both at 0 and fails the test below.
    if (header.size() == 16) {
        std::memcpy(&status, header.data(), 8);
        std::memcpy(&total, header.data() + 8, 8);
    }
    if (status != 200 || total != s_size || !check.ok) {
        std::fprintf(stderr, "socket answer: status %lu, total %lu, pattern %s\n", static_cast<unsigned long>(status), static_cast<unsigned long>(total), check.ok ? "ok" : "wrong");
        return 0;
    }
    // May still be short of s_size if the stream ended early with a correct header and pattern, so
    // the caller has to compare it.
    return body;
}

// The easy handle is reused over the rounds, but the check is new each time. WRITEDATA must
// therefore be set before every perform, as the pointer from the last call is no longer valid.
uint64_t through_curl(CURL* curl)
{
    PatternCheck check;
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &check);
    long status = 0;
    // The comma expression asks for the response code only after the transfer succeeded, then
    // tests it.
    if (curl_easy_perform(curl) != CURLE_OK || (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status != 200) || !check.ok)
        return 0;
    return check.offset;
}

// Sorts its own copy, so the caller's order is kept. An even count takes the upper middle, the
// third of four; an empty vector is not allowed, which main ensures by running at least one round.
double median(std::vector<double> values)
{
    std::ranges::sort(values);
    return values[values.size() / 2];
}

}

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is not a number, and max raises that to one round.
    int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    auto service = testing::FakeService::from_fixture();
    if (!service) {
        std::fprintf(stderr, "%s\n", service.error().message().c_str());
        return 1;
    }
    // The environment is changed before the runtime exists, since setenv must not run while other
    // threads may be reading it.
    setenv("SSL_CERT_FILE", service->ca_file().c_str(), 1);
    // The media hosts of a test build are the service's origin.
    setenv("TOVIX_SERVICE_ORIGIN", service->origin().c_str(), 1);
    std::string const url = service->origin() + "/media/stream/" + std::to_string(s_size);

    auto runtime = MUST(Runtime::create());
    auto rt = runtime->handle();
    auto client = api::api_client_new(rt, api::default_device_info(), std::nullopt, {}, service->origin());
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().display().c_str());
        return 1;
    }
    // The road's client callback refers to this variable and returns a copy on each call, so it
    // has to outlive the road.
    std::optional<api::ApiClient> installed = *client;
    auto proxy = std::make_shared<media::MediaProxy>();
    media::ElementRoad road {
        .context = { .runtime = rt, .proxy = proxy, .client = [&installed] { return installed; }, .data_dir = [] { return Result<std::filesystem::path>(std::filesystem::temp_directory_path()); } },
        .own_page = [] { return true; },
    };
    std::string const uri = "qvmedia://localhost" + media::remote_media_path(url, true);

    // The same host, CA and HTTP version as the client's media requests.
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, service->ca_file().c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, check_cb);

    // On a loaded machine the rates follow the load; the CPU each path costs
    // per byte does much less.
    std::vector<double> socket_rates, curl_rates, socket_cpu, curl_cpu;
    long peak_growth_kib = 0;
    for (int round = 0; round < rounds; ++round) {
        // The resident size is read before the peak is reset, so the later peak minus this value
        // is the growth of one transfer. 80,000 KiB before and a peak of 95,000 KiB give 15,000
        // KiB, printed as 14.6 MiB.
        long const before = api::test_support::status_kib("VmRSS");
        api::test_support::reset_peak_rss();
        double cpu = process_cpu_seconds();
        auto start = std::chrono::steady_clock::now();
        uint64_t const got = through_socket(road, uri);
        double const socket_seconds = seconds_since(start);
        socket_cpu.push_back(process_cpu_seconds() - cpu);
        peak_growth_kib = std::max(peak_growth_kib, api::test_support::status_kib("VmHWM") - before);
        // Catches both the 0 of a wrong answer and a body cut short. One failed round ends the
        // run, so the medians cover complete transfers.
        if (got != s_size) {
            std::fprintf(stderr, "round %d: the socket gave %lu bytes\n", round, static_cast<unsigned long>(got));
            return 1;
        }
        cpu = process_cpu_seconds();
        start = std::chrono::steady_clock::now();
        uint64_t const fetched = through_curl(curl);
        double const curl_seconds = seconds_since(start);
        curl_cpu.push_back(process_cpu_seconds() - cpu);
        if (fetched != s_size) {
            std::fprintf(stderr, "round %d: curl gave %lu bytes\n", round, static_cast<unsigned long>(fetched));
            return 1;
        }
        // Decimal megabytes: 268,435,456 bytes in 0.5 s are about 537 MB/s.
        socket_rates.push_back(s_size / socket_seconds / 1e6);
        curl_rates.push_back(s_size / curl_seconds / 1e6);
        std::printf("round %d: socket %.0f MB/s, curl %.0f MB/s\n", round + 1, socket_rates.back(), curl_rates.back());
    }
    curl_easy_cleanup(curl);
    // Gives streams that are still registered about a second to finish before the road, the proxy
    // and the runtime are destroyed at the end of main.
    for (int i = 0; i < 1000 && media::registered_media_streams() != 0; ++i)
        ::usleep(1000);

    double const socket_median = median(socket_rates);
    double const curl_median = median(curl_rates);
    std::printf("%lu bytes, %d alternating rounds, medians\n", static_cast<unsigned long>(s_size), rounds);
    std::printf("  qvmedia-open + socket: %.0f MB/s\n", socket_median);
    std::printf("  libcurl:               %.0f MB/s\n", curl_median);
    std::printf("  ratio socket/curl:     %.2f\n", socket_median / curl_median);
    // Unlike the throughput ratio, a value above 1 here means that the socket road costs more.
    std::printf("  CPU per transfer:      socket %.2f s, curl %.2f s (ratio %.2f)\n", median(socket_cpu), median(curl_cpu), median(socket_cpu) / median(curl_cpu));
    std::printf("  peak memory growth during a socket transfer: %.1f MiB\n", peak_growth_kib / 1024.0);
    return 0;
}
