// The browser's return to the loopback listener, over real sockets.
#include "runtime/runtime.h"
#include "runtime/virtual_clock.h"
#include "src/signin/pkce.h"
#include "src/signin/redirect_listener.h"
#include "src/signin/sign_in_commands.h"
#include "src/signin/tests/loopback_client.h"
#include "tests/native/eventually.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sys/resource.h>

using namespace tovix;
using namespace tovix::signin;
using namespace tovix::signin::test;
using tovix::test_support::eventually;

namespace {

class FakeHost final : public SignInHost {
public:
    std::string api_origin() const override { return "https://api.example"; }
    std::optional<std::string> api_language_tag() const override { return language_tag; }
    Task<Result<void, std::string>> open_in_browser(std::string url) override
    {
        std::lock_guard lock(mutex);
        opened.push_back(url);
        if (browser_error)
            co_return fail(*browser_error);
        co_return Result<void, std::string> {};
    }
    void emit(std::string const& event, nlohmann::ordered_json payload) override
    {
        std::lock_guard lock(mutex);
        events.push_back(event + " " + payload.dump());
    }

    std::optional<std::string> language_tag;
    std::optional<std::string> browser_error;
    std::mutex mutex;
    std::vector<std::string> opened;
    std::vector<std::string> events;
};

// The port the start URL sends the browser back to.
std::uint16_t port_of(std::string const& url)
{
    auto at = url.find("&port=");
    EXPECT_NE(at, std::string::npos) << url;
    return static_cast<std::uint16_t>(std::stoi(url.substr(at + 6)));
}

std::string exchange(std::uint16_t port, std::string const& request)
{
    int fd = connect_to(port);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    return read_all(fd);
}

struct SignInFixture : ::testing::Test {
    SignInFixture()
        : runtime(MUST(Runtime::create({ .workers = 2, .clock = &clock })))
        , services { runtime->handle(), std::make_shared<GoogleAuth>(), host }
    {
    }

    std::string begin(std::optional<std::string> provider)
    {
        auto outcome = MUST(runtime->handle().block_on(google_sign_in_begin(services, provider)));
        EXPECT_TRUE(outcome);
        std::lock_guard lock(host->mutex);
        return host->opened.back();
    }
    std::vector<std::string> events()
    {
        std::lock_guard lock(host->mutex);
        return host->events;
    }

    VirtualClock clock;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::unique_ptr<Runtime> runtime;
    SignInServices services;
};

}

TEST_F(SignInFixture, BrowserReturnReachesThePageOnce)
{
    host->language_tag = "pt-BR";
    auto url = begin("apple");
    EXPECT_TRUE(url.starts_with("https://api.example/api/v1/auth/apple/start?challenge=")) << url;
    EXPECT_TRUE(url.ends_with("&lang=pt-BR")) << url;
    auto port = port_of(url);
    EXPECT_TRUE(listening_on(port));

    // Unusable requests are turned away and the listener keeps waiting.
    EXPECT_EQ(exchange(port, "GET /favicon.ico HTTP/1.1\r\n\r\n"), not_found_response());
    auto answer = exchange(port, "GET /apple?code=abc&done=https%3A%2F%2Fexample.com%2Fok HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer, redirect_response("https://example.com/ok"));

    EXPECT_TRUE(eventually([&] { return !events().empty(); }));
    EXPECT_EQ(events(), std::vector<std::string> { R"(auth:google {"provider":"apple","code":"abc","error":null})" });
    // The listener is gone; the attempt stays for the finishing command.
    EXPECT_TRUE(eventually([&] { return !listening_on(port); }));
    auto pending = services.auth->get_pending_sign_in();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->provider, SignInProvider::Apple);
    EXPECT_EQ(code_challenge(pending->verifier), url.substr(url.find("challenge=") + 10, 43));
}

TEST_F(SignInFixture, ReturnForTheOtherProviderIsAnsweredButNotDelivered)
{
    auto port = port_of(begin(std::nullopt));
    EXPECT_EQ(exchange(port, "GET /apple?code=abc HTTP/1.1\r\n\r\n"), close_window_response());
    EXPECT_TRUE(eventually([&] { return !listening_on(port); }));
    EXPECT_TRUE(events().empty());
}

TEST_F(SignInFixture, NewBeginOrCancelClosesTheWaitingListener)
{
    auto first = port_of(begin(std::nullopt));
    auto second = port_of(begin(std::nullopt));
    EXPECT_TRUE(eventually([&] { return !listening_on(first); }));

    MUST(google_sign_in_cancel(*services.auth));
    EXPECT_TRUE(eventually([&] { return !listening_on(second); }));
    EXPECT_FALSE(services.auth->get_pending_sign_in());
    EXPECT_TRUE(events().empty());
}

TEST_F(SignInFixture, FailedBrowserClearsTheAttempt)
{
    host->browser_error = "no handler";
    auto error = MUST(runtime->handle().block_on(google_sign_in_begin(services, std::nullopt))).error();
    EXPECT_EQ(error.to_json().dump(), R"({"kind":"Connect","message":"failed to open the browser: no handler"})");
    EXPECT_FALSE(services.auth->get_pending_sign_in());
}

TEST_F(SignInFixture, HeadWithoutBlankLineIsJudgedAfterItsTimeLimit)
{
    auto port = port_of(begin(std::nullopt));
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    std::string const partial = "GET /google?code=abc HTTP/1.1\r\n";
    ASSERT_EQ(write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
    // The return limit's timer, then one deadline per read of the head: the
    // third timer set means the listener has taken in the bytes and waits
    // for more. (Moving the clock while it takes them in would race the
    // read's completion against its deadline.)
    clock.wait_for_timers_set(3);
    clock.advance(s_request_head_limit);
    EXPECT_EQ(read_all(fd), close_window_response());
}

TEST_F(SignInFixture, NoReturnWithinTheLimitLeavesTheAttemptPending)
{
    auto port = port_of(begin(std::nullopt));
    clock.wait_for_timers(1);
    clock.advance(s_sign_in_return_limit);
    EXPECT_TRUE(eventually([&] { return !listening_on(port); }));
    EXPECT_TRUE(services.auth->get_pending_sign_in());
    EXPECT_TRUE(events().empty());
}

TEST_F(SignInFixture, HeadIsJudgedOnceSixteenKibibytesHaveArrived)
{
    auto port = port_of(begin(std::nullopt));
    // Neither client sends the blank line or closes, and the clock stands
    // still: only the size limit ends the read. A code that would come after
    // the limit in an endless first line is never seen; a usable first line
    // followed by endless header bytes is answered.
    std::string const padding(18000, 'x');
    std::pair<std::string, std::string> const cases[] = {
        { "GET /google?pad=" + padding + "&code=abc", not_found_response() },
        { "GET /google?code=abc HTTP/1.1\r\nX-Pad: " + padding, close_window_response() },
    };
    for (auto const& [head, expected] : cases) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        limit_reads(fd);
        send_all(fd, head);
        EXPECT_EQ(read_all(fd), expected) << head.substr(0, 30);
    }
}

TEST_F(SignInFixture, AFailingAcceptPausesAndTheListenerGoesOnAfterwards)
{
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checker opens a pipe for each new type it
    // checks; with no descriptor left it reports sound calls as faults.
    GTEST_SKIP() << "the sanitizer build needs descriptors of its own while the table is full";
#endif
    auto port = port_of(begin(std::nullopt));
    clock.wait_for_timers(1);
    // No descriptor left for the listener to accept with: the client socket
    // exists first, then the limit drops to the lowest free number, below
    // which every descriptor is taken.
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    int lowest_free = dup(client);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connected = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The listener waits on the clock instead of trying again at once.
    bool paused = eventually([&] { return clock.pending_timers() >= 2; });
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(connected, 0);
    EXPECT_TRUE(paused);

    clock.advance(s_accept_retry_pause);
    std::string request = "GET /google?code=late HTTP/1.1\r\n\r\n";
    ASSERT_EQ(write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    limit_reads(client);
    EXPECT_EQ(read_all(client), close_window_response());
    EXPECT_TRUE(eventually([&] { return !events().empty(); }));
    EXPECT_EQ(events(), std::vector<std::string> { R"(auth:google {"provider":"google","code":"late","error":null})" });
}
