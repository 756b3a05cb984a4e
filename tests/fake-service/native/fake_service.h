#pragma once

// Native tests' handle on the fake service that the CTest fixture
// "fake_service" runs (see tests/fake-service/README.md).
//
// The fixture writes a state file {origin, wsUrl, caFile, pid}; its path comes
// from TOVIX_FAKE_SERVICE_STATE or, failing that, the path compiled in by
// tovix_add_gtest(... FAKE_SERVICE). Control calls go over HTTPS to
// /_control/, verified against the run's CA. Header-only; link CURL::libcurl
// and nlohmann_json::nlohmann_json.

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace tovix::testing {

struct HttpReply {
    long status { 0 };
    std::string body;
};

class FakeService {
public:
    // Reads the fixture's state file.
    static Result<FakeService> from_fixture()
    {
        char const* from_env = std::getenv("TOVIX_FAKE_SERVICE_STATE");
        std::string path = from_env ? from_env : "";
        if (path.empty())
            return fail(Error::not_found("no fake service state file: set TOVIX_FAKE_SERVICE_STATE or use FAKE_SERVICE in tovix_add_gtest"));
        std::ifstream in(path);
        if (!in)
            return fail(Error::not_found("fake service state file " + path + " is missing: is the test marked FIXTURES_REQUIRED fake_service?"));
        std::stringstream text;
        text << in.rdbuf();
        auto state = nlohmann::json::parse(text.str(), nullptr, false);
        if (!state.is_object() || !state.contains("origin") || !state.contains("caFile"))
            return fail(Error::invalid_argument("fake service state file " + path + " is not valid"));
        return FakeService(state.value("origin", ""), state.value("wsUrl", ""), state.value("caFile", ""));
    }

    std::string const& origin() const { return m_origin; }
    std::string const& ws_url() const { return m_ws_url; }
    std::string const& ca_file() const { return m_ca_file; }
    std::string url(std::string_view path) const { return m_origin + std::string(path); }

    // The next `times` requests of `route` ("GET /path") get `answers` (one
    // answer object or an array of them; see control.ts for the fields).
    Result<> script(std::string_view route, nlohmann::json answers, int times = 1) const
    {
        nlohmann::json request { { "route", route }, { "answers", std::move(answers) }, { "times", times } };
        return expect_status(TRY(control("POST", "script", request.dump())), 204);
    }

    Result<> seed(nlohmann::json const& parts) const { return expect_status(TRY(control("POST", "seed", parts.dump())), 204); }
    Result<> reset() const { return expect_status(TRY(control("POST", "reset", "")), 204); }

    // Journal entries, oldest first; `query` filters, e.g. "path=/status&since=12".
    Result<nlohmann::json> journal(std::string_view query = {}) const
    {
        auto reply = TRY(control("GET", "journal" + (query.empty() ? std::string() : "?" + std::string(query)), ""));
        TRY(expect_status(reply, 200));
        auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
        if (!parsed.is_object())
            return fail(Error::failed("journal answer is not JSON"));
        return parsed["entries"];
    }

    Result<HttpReply> control(std::string_view method, std::string_view action, std::string const& body) const
    {
        return request(method, "/_control/" + std::string(action), body);
    }

    // One HTTPS request to the service, trusting only the run's CA.
    Result<HttpReply> request(std::string_view method, std::string const& path, std::string const& body) const
    {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl)
            return fail(Error::failed("curl_easy_init failed"));
        HttpReply reply;
        std::string target = url(path);
        std::string verb(method);
        curl_easy_setopt(curl.get(), CURLOPT_URL, target.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, verb.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, m_ca_file.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
        if (!body.empty() || verb == "POST") {
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        }
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_cb);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
        if (auto code = curl_easy_perform(curl.get()); code != CURLE_OK)
            return fail(Error::io(std::string("fake service control: ") + curl_easy_strerror(code)));
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
        return reply;
    }

    static size_t append_cb(char* data, size_t size, size_t count, void* out)
    {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }

private:
    FakeService(std::string origin, std::string ws_url, std::string ca_file)
        : m_origin(std::move(origin))
        , m_ws_url(std::move(ws_url))
        , m_ca_file(std::move(ca_file))
    {
    }

    static Result<> expect_status(HttpReply const& reply, long status)
    {
        if (reply.status != status)
            return fail(Error::failed("fake service control answered " + std::to_string(reply.status) + ": " + reply.body));
        return {};
    }

    std::string m_origin;
    std::string m_ws_url;
    std::string m_ca_file;
};

}
