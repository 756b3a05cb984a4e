// The fixture's service seen from native code: real HTTPS with libcurl,
// trusting only the run's CA.

#include "tests/fake-service/native/fake_service.h"

#include <gtest/gtest.h>

using tovix::testing::FakeService;
using nlohmann::json;

namespace {

// A failed transfer fills this in too: body keeps the bytes that arrived before the error, and
// status stays 0 when no response head came.
struct Exchange {
    CURLcode code { CURLE_OK };
    long status { 0 };
    std::string body;
};

// An empty post_body sends a GET; any other text turns the request into a POST.
struct ExchangeOptions {
    std::vector<std::string> headers;
    std::string post_body;
    long timeout_ms { 10000 };
    bool trust_run_ca { true };
};

Exchange perform(FakeService const& service, std::string const& path, ExchangeOptions const& options)
{
    Exchange exchange;
    CURL* curl = curl_easy_init();
    std::string target = service.url(path);
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    if (options.trust_run_ca)
        curl_easy_setopt(curl, CURLOPT_CAINFO, service.ca_file().c_str());
    // Limits the whole transfer, not just the connect, so a server that stalls halfway through a
    // body ends in CURLE_OPERATION_TIMEDOUT.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeout_ms);
    curl_slist* list = nullptr;
    for (auto const& header : options.headers)
        list = curl_slist_append(list, header.c_str());
    // libcurl keeps the pointer and does not copy the list, so the list may be freed only after
    // the transfer.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    if (!options.post_body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.post_body.c_str());
        // The explicit size keeps libcurl from measuring the body with strlen, which would cut it
        // at a zero byte. The body is not copied either: options must outlive the transfer.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(options.post_body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, FakeService::append_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange.body);
    exchange.code = curl_easy_perform(curl);
    // Has to come before the cleanup, which destroys the handle the status is read from.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return exchange;
}

class FakeServiceFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto found = FakeService::from_fixture();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so service() never
        // dereferences an empty optional.
        ASSERT_TRUE(found) << found.error().message();
        m_service.emplace(std::move(*found));
        // The tests share paths and one counts journal entries, so each begins with a reset.
        auto reset = m_service->reset();
        ASSERT_TRUE(reset) << reset.error().message();
    }

    FakeService const& service() const { return *m_service; }

private:
    std::optional<FakeService> m_service;
};

}

TEST_F(FakeServiceFixture, ScriptedStatusThenNormalAnswerAndTheJournalKeepsHeaderOrderAndCase)
{
    // The script names method and path only; the request below still gets the 503 with ?probe=1
    // added, and the journal reports the query apart.
    ASSERT_TRUE(service().script("POST /api/v1/config", json { { "status", 503 }, { "body", "down for a bit" } }));
    ExchangeOptions options;
    options.headers = { "X-Tovix-Second: 2", "x-tovix-first: 1" };
    options.post_body = R"({"b":1})";

    auto first = perform(service(), "/api/v1/config?probe=1", options);
    EXPECT_EQ(first.code, CURLE_OK);
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.body, "down for a bit");
    auto second = perform(service(), "/status", {});
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(json::parse(second.body), json({ { "status", "ok" } }));

    // The filter leaves out the /status request, so exactly one entry is expected.
    auto entries = service().journal("path=/api/v1/config");
    ASSERT_TRUE(entries) << entries.error().message();
    ASSERT_EQ(entries->size(), 1u);
    auto const& entry = (*entries)[0];
    EXPECT_EQ(entry["method"], "POST");
    EXPECT_EQ(entry["query"], "probe=1");
    EXPECT_EQ(entry["body"], R"({"b":1})");
    EXPECT_EQ(entry["status"], 503);
    // libcurl adds headers of its own, so only the test's two are picked out. rfind(prefix, 0) ==
    // 0 is a case-sensitive "starts with", hence both spellings; comparing whole vectors then
    // checks order as well as case.
    std::vector<std::string> ours;
    for (auto const& pair : entry["headers"])
        if (pair[0].get<std::string>().rfind("X-Tovix", 0) == 0 || pair[0].get<std::string>().rfind("x-tovix", 0) == 0)
            ours.push_back(pair[0].get<std::string>() + "=" + pair[1].get<std::string>());
    EXPECT_EQ(ours, (std::vector<std::string> { "X-Tovix-Second=2", "x-tovix-first=1" }));
}

TEST_F(FakeServiceFixture, ScriptedFaultsReachTheClientAsTransportErrors)
{
    struct Case {
        char const* name;
        json answer;
        CURLcode code;
        std::string body;
    };
    // With sendBytes 3 of "abcdef" the client holds "abc" when its time runs out; a drop after 2
    // bytes leaves "ab" and CURLE_PARTIAL_FILE, as the body ended short of its announced length.
    Case const cases[] = {
        { "stall before the head", { { "stall", "before-head" } }, CURLE_OPERATION_TIMEDOUT, "" },
        { "stall inside the body", { { "stall", "after-head" }, { "body", "abcdef" }, { "sendBytes", 3 } }, CURLE_OPERATION_TIMEDOUT, "abc" },
        { "drop inside the body", { { "drop", "after-head" }, { "body", "abcdef" }, { "sendBytes", 2 } }, CURLE_PARTIAL_FILE, "ab" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(service().script("GET /api/v1/config", c.answer));
        ExchangeOptions options;
        // Each stall case lasts until this limit, so the default of ten seconds would only slow
        // the test.
        options.timeout_ms = 400;
        auto exchange = perform(service(), "/api/v1/config", options);
        EXPECT_EQ(exchange.code, c.code) << curl_easy_strerror(exchange.code);
        EXPECT_EQ(exchange.body, c.body);
    }
    ExchangeOptions options;
    options.timeout_ms = 400;
    ASSERT_TRUE(service().script("GET /api/v1/config", json { { "drop", "before-head" } }));
    auto dropped = perform(service(), "/api/v1/config", options);
    // Kept out of the table because two codes are right: a close without any answer gives
    // CURLE_GOT_NOTHING, a reset connection CURLE_RECV_ERROR.
    EXPECT_TRUE(dropped.code == CURLE_GOT_NOTHING || dropped.code == CURLE_RECV_ERROR) << curl_easy_strerror(dropped.code);
    EXPECT_EQ(dropped.status, 0);
}

TEST_F(FakeServiceFixture, ServiceCertificateIsRefusedWithoutTheRunCa)
{
    ExchangeOptions options;
    // CURLOPT_CAINFO then stays unset and libcurl falls back on its default CA store, so the
    // handshake fails before any HTTP is exchanged.
    options.trust_run_ca = false;
    auto exchange = perform(service(), "/status", options);
    EXPECT_EQ(exchange.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(exchange.code);
}
