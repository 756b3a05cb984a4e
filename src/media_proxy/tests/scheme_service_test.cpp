// The qvmedia scheme against the fake media host over real TLS: the request
// path the program runs, from the scheme request to the answer, with a real
// API client. Windowed marks age on a virtual clock.

#include "src/media_proxy/media_commands.h"
#include "src/media_proxy/media_uri.h"
#include "src/media_proxy/scheme.h"

#include "src/media_proxy/tests/media_service_fixture.h"
#include "tests/native/eventually.h"
#include "tovix-api/src/signing/base64url.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <sstream>

using namespace std::chrono_literals;
using namespace tovix;
using namespace tovix::media;
using nlohmann::json;
using tovix::media::test::blob_byte;
using tovix::media::test::is_blob_from;
using tovix::test_support::eventually;

namespace {


// Sends scheme requests through handle_media_request and then looks at three things: the answer,
// the fake service's journal of what really went upstream, and the proxy's own state. The journal
// is what tells a cached answer from a fetched one, since both look the same to the page.
class SchemeServiceTest : public test::MediaServiceTest {
protected:
    // A query inside path is encoded into the payload and becomes part of the upstream URL. The
    // separate query is appended outside the payload, so the upstream URL does not change with it.
    std::string image_uri(std::string const& path, std::string const& query = {})
    {
        return "qvmedia://localhost" + remote_media_path(service().url(path), false) + query;
    }

    // The URI must have a path, since the optional is read without a check. The header name is
    // stored in lower case.
    webview::SchemeRequest request_for(std::string const& uri, std::string method = "GET", std::optional<std::string> range = std::nullopt)
    {
        webview::SchemeRequest request;
        request.method = std::move(method);
        request.uri = uri;
        request.path = *media_uri_path(uri);
        if (range)
            request.headers["range"] = *range;
        return request;
    }

    // Runs the request on the runtime and returns at once, so several can overlap. The context's
    // callbacks hold the fixture's this pointer, so the task must be joined before the fixture
    // goes away.
    TaskHandle<Response> start(webview::SchemeRequest request, std::string label = "main")
    {
        return runtime().spawn(handle_media_request(context(), std::move(label), std::move(request)));
    }

    // Waits for one answer. A task that fails is reported and gives a default Response, so the
    // checks after it still run.
    Response fetch(webview::SchemeRequest request, std::string label = "main")
    {
        auto answer = start(std::move(request), std::move(label)).join_blocking();
        EXPECT_TRUE(answer);
        return answer ? std::move(*answer) : Response {};
    }

    // Counts the journal entries for a path given without its query, so variants such as ?type=
    // are counted together.
    size_t gets(std::string const& path) const
    {
        auto journal = service().journal("path=" + path);
        EXPECT_TRUE(journal);
        return journal ? journal->size() : 0;
    }

    // Reads the Range header of the last journal entry. Headers are stored there as name and value
    // pairs, and nullopt means that no request was made or that it asked for the whole body.
    std::optional<std::string> last_range(std::string const& path) const
    {
        auto journal = service().journal("path=" + path);
        if (!journal || journal->empty())
            return std::nullopt;
        for (auto const& pair : journal->back()["headers"])
            if (pair[0].get<std::string>() == "range")
                return pair[1].get<std::string>();
        return std::nullopt;
    }

    nlohmann::ordered_json failure(std::string const& uri) const { return media_failure(*m_proxy, uri); }

    static std::string header(Response const& response, std::string_view name)
    {
        auto const* value = response.headers.first(name);
        return value ? *value : "<none>";
    }

};

}

TEST_F(SchemeServiceTest, TenConcurrentRequestsMakeOneGet)
{
    std::string const path = "/media/blob/4096";
    // The delay holds the first fetch open long enough for the other nine requests to arrive while
    // it is still running.
    ASSERT_TRUE(service().script("GET " + path, json { { "delayMs", 300 }, { "passthrough", true } }));
    std::vector<TaskHandle<Response>> requests;
    // Each page URI gets its own ?n=, yet the upstream URL is the same for all ten, so they must
    // share one fetch.
    for (int i = 0; i < 10; ++i)
        requests.push_back(start(request_for(image_uri(path + "?type=image/png", "?n=" + std::to_string(i)))));
    for (auto& request : requests) {
        auto answer = request.join_blocking();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        ASSERT_EQ(answer->owned_body.size(), 4096u);
        EXPECT_EQ(answer->owned_body[4095], blob_byte(4095));
        EXPECT_EQ(header(*answer, "content-security-policy"), "sandbox");
        EXPECT_EQ(header(*answer, "content-type"), "image/png");
    }
    // Ten full answers came from one upstream request, and the shared fetch was taken off the list
    // once it ended.
    EXPECT_EQ(gets(path), 1u);
    EXPECT_EQ(m_proxy->flight_count(), 0u);
    // Ranges and HEAD are answered from memory.
    auto ranged = fetch(request_for(image_uri(path + "?type=image/png"), "GET", "bytes=10-19"));
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(header(ranged, "content-range"), "bytes 10-19/4096");
    auto head = fetch(request_for(image_uri(path + "?type=image/png"), "HEAD"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(header(head, "content-length"), "4096");
    EXPECT_TRUE(head.owned_body.empty());
    EXPECT_EQ(gets(path), 1u);
}

TEST_F(SchemeServiceTest, SixteenMebibytesAreCachedOneMoreByteIsWindowed)
{
    // 16777216 is 16 * 1024 * 1024, the largest body kept whole. The second fetch adds no journal
    // entry, which shows that the first was cached.
    auto exact = fetch(request_for(image_uri("/media/blob/16777216")));
    EXPECT_EQ(exact.status, 200);
    EXPECT_EQ(exact.owned_body.size(), 16777216u);
    (void)fetch(request_for(image_uri("/media/blob/16777216")));
    EXPECT_EQ(gets("/media/blob/16777216"), 1u);

    for (std::string const query : { "", "?chunked=1" }) {
        std::string const path = "/media/blob/16777217";
        std::string const uri = image_uri(path + query);
        // Emptied on each pass, so that the message from the first query cannot satisfy the check
        // for the second.
        m_log.str("");
        auto windowed = fetch(request_for(uri));
        EXPECT_EQ(windowed.status, 206) << query;
        EXPECT_EQ(windowed.owned_body.size(), 2097152u);
        EXPECT_EQ(header(windowed, "content-range"), "bytes 0-2097151/16777217");
        auto host = url_host(service().origin());
        EXPECT_NE(m_log.str().find("[media] " + host + " falls back to windowed: media body exceeds 16777216 bytes"), std::string::npos) << m_log.str();
        // Falling back to windows is not a failure, so it leaves no record for the page to find.
        EXPECT_TRUE(failure(uri).is_null());
        EXPECT_EQ(last_range(path), "bytes=0-2097151");
    }

    // Windowed for 300 s: then a whole fetch is tried again.
    std::string const uri = image_uri("/media/blob/16777217");
    // Three requests follow this count: a windowed one while the mark holds, then after 300 s a
    // whole one, and a windowed one again when the body proves too large. The whole one is
    // therefore at index before + 1.
    auto before = gets("/media/blob/16777217");
    (void)fetch(request_for(uri));
    EXPECT_EQ(last_range("/media/blob/16777217"), "bytes=0-2097151");
    // Exactly 300 s is enough to end the mark.
    m_clock.advance(300s);
    (void)fetch(request_for(uri));
    auto journal = *service().journal("path=/media/blob/16777217");
    // The retried whole fetch has no Range; it falls back again.
    EXPECT_EQ(journal.size(), before + 3);
    // Turns true if the retried request carries a Range header, so it has to stay false.
    bool whole_seen = false;
    for (auto const& pair : journal[before + 1]["headers"])
        whole_seen = whole_seen || pair[0].get<std::string>() == "range";
    EXPECT_FALSE(whole_seen);
    EXPECT_EQ(m_log.str().find("Signature"), std::string::npos);
}

TEST_F(SchemeServiceTest, UpstreamStatusesAndFailureRecords)
{
    std::string const path = "/media/blob/64";
    std::string const uri = image_uri(path);
    auto host = url_host(service().origin());
    // An upstream error passes through with its own status and body, but marked no-store so that a
    // later try is not answered from a cache.
    ASSERT_TRUE(service().script("GET " + path, json { { "status", 404 }, { "body", "gone" } }));
    auto missing = fetch(request_for(uri));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(std::string(missing.owned_body.begin(), missing.owned_body.end()), "gone");
    EXPECT_EQ(header(missing, "cache-control"), "no-store");
    EXPECT_EQ(failure(uri).dump(), R"({"kind":"status","status":404,"phase":null,"host":")" + host + R"(","signatureExpired":false})");
    // The query and fragment of the page's URI do not matter.
    EXPECT_EQ(failure(uri + "?x#y")["status"], 404);

    // Redirects that are not followed (six hops) answer 502.
    ASSERT_TRUE(service().script("GET " + path, json { { "status", 302 }, { "headers", { { "location", path } } } }, 6));
    auto moved = fetch(request_for(uri));
    EXPECT_EQ(moved.status, 502);
    // The page gets 502, while the record keeps the 302 that the upstream really sent.
    EXPECT_EQ(failure(uri)["status"], 302);

    // The earlier failures do not block a new try, and its success removes the record for this
    // URL.
    auto fine = fetch(request_for(uri));
    EXPECT_EQ(fine.status, 200);
    EXPECT_TRUE(failure(uri).is_null());
}

TEST_F(SchemeServiceTest, RefusalsBeforeAnythingIsSent)
{
    // The label is checked as well as the URI: a well-formed request from any webview but main
    // gets 403, still with the sandbox policy.
    auto not_main = fetch(request_for(image_uri("/media/blob/64")), "popup");
    EXPECT_EQ(not_main.status, 403);
    EXPECT_EQ(header(not_main, "content-security-policy"), "sandbox");
    EXPECT_EQ(fetch(request_for(image_uri("/media/blob/64"), "POST")).status, 405);
    // The letter x is neither a local nor a remote kind, so no parser accepts the path.
    EXPECT_EQ(fetch(request_for("qvmedia://localhost/xAAAA")).status, 400);

    // This host is neither under the CDN suffix nor the service's origin. Unlike the refusals
    // above, this one is checked for a failure record, which the page can ask for by the same URI.
    std::string const outside = "qvmedia://localhost" + remote_media_path("https://elsewhere.test/a.png", false);
    auto refused = fetch(request_for(outside));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(failure(outside)["kind"], "refused");

    // The context reads m_client each time it is asked, so clearing it here acts like a program
    // whose client does not exist yet.
    m_client.reset();
    std::string const uri = image_uri("/media/blob/64");
    auto not_ready = fetch(request_for(uri));
    EXPECT_EQ(not_ready.status, 503);
    EXPECT_EQ(failure(uri)["kind"], "notReady");
    // None of the refused requests for this path reached the service, and nothing was logged for
    // them.
    EXPECT_EQ(gets("/media/blob/64"), 0u);
    EXPECT_EQ(m_log.str(), "");
}

TEST_F(SchemeServiceTest, StoredFiles)
{
    std::string const key = "0123456789abcdef0123456789abcdef";
    // Stored files are found at the data folder, then the dir, then the key, the same two parts
    // that the payload carries.
    std::filesystem::create_directories(m_data / "media");
    std::ofstream(m_data / "media" / key) << "0123456789";
    auto uri = [&](char kind, std::string payload) { return "qvmedia://localhost/" + std::string(1, kind) + api::base64url_encode(payload); };
    // The length of 7 is given so that the string is exactly "bytes=" and the one high byte.
    auto whole = fetch(request_for(uri('l', "media/" + key + "|image/png"), "GET", std::string("bytes=\x80", 7)));
    EXPECT_EQ(whole.status, 200) << "a Range with a byte above 0x7e is ignored";
    EXPECT_EQ(header(whole, "content-type"), "image/png");
    // An open range runs to the end of the ten bytes, so offsets 2 to 9 are sent.
    auto piece = fetch(request_for(uri('m', "media/" + key), "GET", "bytes=2-"));
    EXPECT_EQ(piece.status, 206);
    EXPECT_EQ(header(piece, "content-range"), "bytes 2-9/10");
    // The key is well formed but has no file, so the missing-file error becomes 404 and not the
    // 400 of a bad path.
    EXPECT_EQ(fetch(request_for(uri('m', "media/ffffffffffffffffffffffffffffffff"))).status, 404);
    EXPECT_EQ(header(fetch(request_for(uri('l', "media/" + key))), "content-security-policy"), "sandbox");
}

TEST_F(SchemeServiceTest, FetchRunningAcrossAResetInsertsNothing)
{
    std::string const path = "/media/blob/512";
    // The delay keeps the fetch running while the proxy is reset below.
    ASSERT_TRUE(service().script("GET " + path, json { { "delayMs", 400 }, { "passthrough", true } }));
    auto running = start(request_for(image_uri(path + "?type=image/png")));
    // Waits until the fetch is registered. A reset that came before it would have nothing to cut
    // across, and the test would prove nothing.
    ASSERT_TRUE(eventually([this] { return m_proxy->flight_count() != 0; }));
    m_proxy->reset_media_proxy();
    auto answer = running.join_blocking();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // The waiting request still gets its 200, but the result belongs to the time before the reset
    // and must not fill the emptied cache.
    EXPECT_FALSE(m_proxy->memory_lookup(m_proxy->key_of(service().url(path + "?type=image/png"))));
    (void)fetch(request_for(image_uri(path + "?type=image/png")));
    // The second upstream request confirms that the first result was not kept anywhere it could be
    // served from.
    EXPECT_EQ(gets(path), 2u);
}

TEST_F(SchemeServiceTest, ADiskHitMovesToMemory)
{
    std::string const path = "/media/file/pixel.png";
    auto disk = DiskCache::open(m_data / "cache");
    ASSERT_TRUE(disk);
    // The proxy takes over the cache object, so the test looks at the file on disk from here on.
    m_proxy->attach_disk_cache(std::move(*disk));
    EXPECT_EQ(fetch(request_for(image_uri(path))).status, 200);
    auto file = m_data / "cache" / "media-cache" / DiskCache::file_name(service().url(path));
    // The file may appear only after the answer has been returned, so its existence is waited for
    // and not checked once.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); }));

    // A later run: memory is empty, the disk has the picture.
    m_proxy = std::make_shared<MediaProxy>(MediaProxySettings { ".cdn.test", "" }, &m_log);
    // Opens the same folder again. The file name is derived from the upstream URL, so the new
    // proxy can find what the old one wrote.
    auto reopened = DiskCache::open(m_data / "cache");
    ASSERT_TRUE(reopened);
    m_proxy->attach_disk_cache(std::move(*reopened));
    // Dating the file back by an hour makes a touch show clearly, even where file times are
    // coarse.
    auto const old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    std::filesystem::last_write_time(file, old);
    auto from_disk = fetch(request_for(image_uri(path)));
    EXPECT_EQ(from_disk.status, 200);
    // The type must have been stored along with the bytes, since no upstream answer supplies it on
    // this run.
    EXPECT_EQ(header(from_disk, "content-type"), "image/png");
    EXPECT_GT(std::filesystem::last_write_time(file), old) << "a read touches the file";
    // Dated back once more, so that another read from disk would show. The time staying put means
    // that the disk hit above had copied the picture into memory.
    std::filesystem::last_write_time(file, old);
    (void)fetch(request_for(image_uri(path)));
    EXPECT_EQ(std::filesystem::last_write_time(file), old) << "the next lookup is served from memory";
    // Three fetches across two proxies cost one upstream request: the first went to the network,
    // the second to disk and the third to memory.
    EXPECT_EQ(gets(path), 1u);
}
