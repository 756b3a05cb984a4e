// 1,000 signed-in GET requests to the fake service through the client's send
// pipeline (a task on the runtime: freshness check, header list per request,
// curl multi on its transport thread) against the same requests from a bare
// libcurl easy loop, in one run.
//
//   tests/fake-service/fixture.sh start /tmp/fake
//   TOVIX_FAKE_SERVICE_STATE=/tmp/fake/state.json build/test/bench/api_client_vs_curl [count]
//   tests/fake-service/fixture.sh stop /tmp/fake

#include "tests/fake-service/native/fake_service.h"
#include "tovix-api/src/request/send_pipeline.h"

#include "runtime/runtime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace tovix::api;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The requests one after the other from one task, as command code sends them.
tovix::Task<int> client_loop(ApiCore& core, PreparedRequest const& request, AuthState& auth, int count)
{
    for (int i = 0; i < count; ++i) {
        auto result = co_await send_with_retry(core, request, &auth);
        if (!result || result->status != 200)
            co_return i;
    }
    co_return count;
}

}

int main(int argc, char** argv)
{
    int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    auto service = tovix::testing::FakeService::from_fixture();
    if (!service) {
        std::fprintf(stderr, "%s\n", service.error().message().c_str());
        return 1;
    }
    setenv("SSL_CERT_FILE", service->ca_file().c_str(), 1);
    auto reply = service->control("POST", "auth/session", R"({"profileId":"bench"})");
    if (!reply || reply->status != 200) {
        std::fprintf(stderr, "could not make a session\n");
        return 1;
    }
    auto tokens = nlohmann::json::parse(reply->body);
    std::string token = tokens["accessToken"];
    auto decoded = decode_session_claims({ tokens["profileId"], token, tokens["refreshToken"] }, "bench@example.test");
    if (!decoded) {
        std::fprintf(stderr, "%s\n", decoded.error().display().c_str());
        return 1;
    }
    AuthState auth(decoded->session);

    ExchangeSettings settings;
    settings.base_url = service->origin();
    settings.device = default_device_info();
    settings.user_agent = build_user_agent(client_identity(), settings.device);
    PreparedRequest me { {}, RequestBody::none(), "GET", "/api/v1/me", std::nullopt };

    auto runtime = MUST(tovix::Runtime::create());
    auto rt = runtime->handle();
    auto core = MUST(ApiCore::create(rt, settings));
    // One request first so both loops start with a warm connection.
    (void)rt.block_on(send_with_retry(*core, me, &auth));
    auto headers = MUST(build_http_request(settings, me, token, nullptr)).headers;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (auto const& pair : headers)
        list = curl_slist_append(list, (pair.name + ": " + pair.value).c_str());
    std::string url = settings.base_url + me.path;
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, service->ca_file().c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, tovix::testing::FakeService::append_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(curl);

    // The two loops take turns in rounds of 100, so a busy machine slows both
    // alike; the median of the rounds' ratios also drops a round that a burst
    // of load hit on one side only.
    double through_client = 0, bare = 0;
    std::vector<double> round_ratios;
    for (int done = 0; done < count;) {
        int round = std::min(100, count - done);
        auto start = std::chrono::steady_clock::now();
        int sent = MUST(rt.block_on(client_loop(*core, me, auth, round)));
        double client_round = seconds_since(start);
        through_client += client_round;
        if (sent != round) {
            std::fprintf(stderr, "client request %d failed\n", done + sent);
            return 1;
        }
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < round; ++i) {
            body.clear();
            long status = 0;
            if (curl_easy_perform(curl) != CURLE_OK || (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
                std::fprintf(stderr, "bare request %d failed\n", done + i);
                return 1;
            }
        }
        double bare_round = seconds_since(start);
        bare += bare_round;
        round_ratios.push_back(client_round / bare_round);
        done += round;
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);

    std::printf("%d signed-in GET requests\n", count);
    std::printf("  through the client: %.3f s (%.1f us each)\n", through_client, through_client * 1e6 / count);
    std::printf("  bare libcurl loop:  %.3f s (%.1f us each)\n", bare, bare * 1e6 / count);
    std::printf("  ratio client/bare:  %.2f\n", through_client / bare);
    std::ranges::sort(round_ratios);
    std::printf("  median of %zu rounds: %.2f\n", round_ratios.size(), round_ratios[round_ratios.size() / 2]);
    return 0;
}
