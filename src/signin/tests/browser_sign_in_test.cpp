// Browser sign-in end to end: the page's commands go through the program's
// command dispatcher; the desktop's default https handler (a stand-in
// browser script, registered in a private XDG environment) loads the fake
// service's start page and follows it back to the loopback listener; the
// finishing command then signs in against the fake service and the key store.

#include "src/api/tests/service_fixture.h"
#include "src/app/command_dispatcher.h"
#include "src/app/provider_session_host.h"
#include "src/app/sign_in_host.h"
#include "src/signin/pkce.h"
#include "src/signin/redirect_request.h"
#include "src/signin/sign_in_commands.h"
#include "src/signin/tests/loopback_client.h"
#include "src/storage/storage.h"
#include "tests/native/eventually.h"
#include "tests/native/test_environment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace tovix;
using nlohmann::json;
using tovix::test_support::eventually;
namespace fs = std::filesystem;

namespace {

// A private desktop whose default web browser is the stand-in script. Set up
// once per process, before GIO first reads the XDG directories.
class DesktopWithFakeBrowser final : public ::testing::Environment {
public:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in this buffer, so the pattern has to be a
        // writable string, and s_root takes the finished name only once the call has succeeded.
        std::string pattern = (fs::temp_directory_path() / "tovix-desktop-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        s_root = pattern;
        fs::create_directories(s_root / "data/applications");
        fs::create_directories(s_root / "config");
        // The stream is a temporary, so the entry is flushed and closed at the end of the
        // statement. The desktop puts the address to open where %u stands.
        std::ofstream(s_root / "data/applications/tovix-test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Sign-in test browser\nExec=" << tovix::test_support::test_path("TOVIX_FAKE_BROWSER")
            << " %u\n"
               "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
        std::ofstream(s_root / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=tovix-test-browser.desktop\nx-scheme-handler/http=tovix-test-browser.desktop\n";
        setenv("XDG_DATA_HOME", (s_root / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (s_root / "config").c_str(), 1);
        // The spawned script inherits this variable, which is how its log ends up where
        // browser_log() reads it.
        setenv("TOVIX_FAKE_BROWSER_LOG", log_file().c_str(), 1);
    }
    void TearDown() override
    {
        // With an error code remove_all reports a failed removal instead of throwing, so leftovers
        // in the temporary directory cannot fail the run.
        std::error_code ignored;
        fs::remove_all(s_root, ignored);
    }

    static fs::path log_file() { return s_root / "browser.log"; }

private:
    static inline fs::path s_root;
};

// Registered while statics are initialised, before the tests run. GoogleTest takes ownership of
// the object and calls SetUp ahead of the first test; the pointer itself is kept only for that
// side effect.
[[maybe_unused]] auto* const s_desktop = ::testing::AddGlobalTestEnvironment(new DesktopWithFakeBrowser);

// The program's own sign-in host (service origin, API language, the
// desktop's browser); the page's events go to the recording app state.
class PageSignInHost final : public signin::SignInHost {
public:
    // The page is held by reference, so it has to outlive this host; the program's host is shared.
    PageSignInHost(std::shared_ptr<app::ProgramSignInHost> program, session::test::TestAppState& page)
        : m_program(std::move(program))
        , m_page(page)
    {
    }
    std::string api_origin() const override { return m_program->api_origin(); }
    std::optional<std::string> api_language_tag() const override { return m_program->api_language_tag(); }
    Task<Result<void, std::string>> open_in_browser(std::string url) override { co_return co_await m_program->open_in_browser(std::move(url)); }
    void emit(std::string const& event, nlohmann::ordered_json payload) override { m_page.emit(event, std::move(payload)); }

private:
    std::shared_ptr<app::ProgramSignInHost> m_program;
    session::test::TestAppState& m_page;
};

bool accepts_connections(std::uint16_t port)
{
    // This is a real connection, dropped without a byte sent, so each probe is one more client
    // that the listener has to get past.
    int fd = signin::test::connect_to(port);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// The listener's whole answer to one request (10 s at most).
std::string ask(std::uint16_t port, std::string const& request)
{
    int fd = signin::test::connect_to(port);
    if (fd < 0)
        return {};
    // The limit has to be set before reading, or a listener that accepts and stays silent would
    // hang the test. A refused connection gives an empty string.
    signin::test::limit_reads(fd);
    signin::test::send_all(fd, request);
    return signin::test::read_all(fd);
}

std::uint16_t port_of(std::string const& url)
{
    auto at = url.find("&port=");
    // 0 stands for an address without the parameter. Otherwise stoi reads from just after the six
    // characters of "&port=" and stops at the first non-digit, so "&port=40123&lang=pt-BR" gives
    // 40123.
    if (at == std::string::npos)
        return 0;
    return static_cast<std::uint16_t>(std::stoi(url.substr(at + 6)));
}

class BrowserSignIn : public session::test::ServiceTest {
protected:
    // Made in the constructor so that the clock is there before ServiceTest::SetUp runs. It starts
    // at the real time and from then on moves only when a test advances it.
    BrowserSignIn() { m_virtual_clock = std::make_unique<VirtualClock>(std::chrono::system_clock::now()); }

    void SetUp() override
    {
        ServiceTest::SetUp();
        // The log belongs to the whole process, so it is emptied here; otherwise browser_log()
        // would count the visits of earlier tests.
        std::ofstream(DesktopWithFakeBrowser::log_file(), std::ios::trunc).flush();
        auto program_host = std::make_shared<app::ProgramSignInHost>(m_app_state, m_runtime->handle(), service().origin());
        // Both sets of commands get the same m_auth: beginning stores the pending attempt there,
        // and the finishing command registered below takes its verifier from it.
        signin::add_sign_in_commands(m_registry, { .runtime = m_runtime->handle(), .auth = m_auth, .host = std::make_shared<PageSignInHost>(program_host, app) });
        // A shared_ptr built on an empty owner points at the services without owning them, so
        // m_services must outlive the commands. The dispatcher below borrows the registry in the
        // same way.
        app::add_provider_commands(m_registry, m_auth, std::shared_ptr<session::SessionServices>(std::shared_ptr<void>(), m_services.get()));
        m_dispatcher = std::make_unique<app::CommandDispatcher>(std::shared_ptr<CommandRegistry const>(std::shared_ptr<void>(), &m_registry), m_runtime->handle());
        ASSERT_TRUE(service().seed({ { "providers", { { "identities", s_identities } } } }));
    }

    // What the page gets back: the answer's text, or {"error": the rejection}.
    std::string call(std::string const& command, json args = json::object())
    {
        std::promise<std::string> promise;
        // The future has to be taken before the promise moves into the reply.
        auto answer = promise.get_future();
        m_dispatcher->dispatch({ command, std::move(args), "main", {} }, std::make_unique<session::test::PromisedReply>(std::move(promise)));
        // The limit is real time, not the virtual clock's. "no answer" is not JSON, so a command
        // that never replies fails both the text comparisons and the parsing in the tests instead
        // of blocking them.
        if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return "no answer";
        return answer.get();
    }

    // What the service's start page does with the next browser that comes back with a listener.
    void seed_browser_return(json outcome)
    {
        ASSERT_TRUE(service().seed({ { "providers", { { "identities", s_identities }, { "browserReturn", std::move(outcome) } } } }));
    }

    static inline json const s_identities { { "known-code", { { "email", "known@example.test" }, { "profileId", "321" } } } };

    // The stand-in browser's log, once `visits` visits have ended (20 s at most).
    std::vector<std::string> browser_log(std::size_t visits)
    {
        std::vector<std::string> lines;
        for (int i = 0; i < 1000; ++i) {
            // Each pass reads the file again from its start, so a line caught half written is
            // replaced by its full text on the next pass. When time runs out the lines found so
            // far are returned, and the caller's expectations then show what was missing.
            lines.clear();
            std::ifstream in(DesktopWithFakeBrowser::log_file());
            std::size_t ended = 0;
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line);
                // The comparison counts as 0 or 1, so this adds one for each finished visit.
                ended += line == "end";
            }
            if (ended >= visits)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return lines;
    }

    static std::vector<std::string> lines_starting(std::vector<std::string> const& lines, std::string_view prefix)
    {
        std::vector<std::string> found;
        for (auto const& line : lines)
            if (line.starts_with(prefix))
                found.push_back(line.substr(prefix.size()));
        return found;
    }

    bool closes(std::uint16_t port)
    {
        // Polls because the port closes on the runtime's side, some time after the command or
        // event that caused it.
        return eventually([&] { return !accepts_connections(port); });
    }

    std::vector<session::test::PageEvent> sign_in_events()
    {
        // Collects every matching event, where wait_for_event yields a single one, so the tests
        // can also show that nothing was emitted twice or after a cancel.
        std::vector<session::test::PageEvent> found;
        for (auto& event : app.events())
            if (event.name == "auth:google")
                found.push_back(event);
        return found;
    }

    // The program's host holds the same object, so a test can still change the locale after SetUp
    // and see it in the opened address.
    std::shared_ptr<AppState> m_app_state = std::make_shared<AppState>();
    std::shared_ptr<signin::GoogleAuth> m_auth = std::make_shared<signin::GoogleAuth>();
    std::unique_ptr<app::CommandDispatcher> m_dispatcher;
};

// The text a browser is left with when the start page was given no "done" address. In the log it
// follows status 200 and an empty redirect target, hence the two spaces in the expectations.
std::string const close_window_page = "You can close this window and go back to the app.";

}

// The begin command answers null at once; the code arrives later as an event, and the page hands
// it back with google_sign_in. The provider argument picks the service, so the commands named
// after Google serve Apple as well.
TEST_F(BrowserSignIn, RoundTripFromTheBrowserToAStoredSession)
{
    start_client();
    m_app_state->set_api_locale({ "pt_BR", "pt-BR" });
    seed_browser_return({ { "code", "known-code" }, { "done", "https://done.example/signed-in?x=1" } });
    EXPECT_EQ(call("google_sign_in_begin", { { "provider", "apple" } }), "null");

    auto event = app.wait_for_event("auth:google");
    ASSERT_TRUE(event);
    // The text is compared whole, so the order of the members and the explicit null are part of
    // what the page can count on.
    EXPECT_EQ(event->payload.dump(), R"({"provider":"apple","code":"known-code","error":null})");

    auto log = browser_log(1);
    auto opened = lines_starting(log, "open ");
    ASSERT_EQ(opened.size(), 1u) << ::testing::PrintToString(log);
    auto port = port_of(opened[0]);
    // Read before the finishing command, which clears the attempt. The verifier is needed here for
    // the expected challenge and again further down for the request body.
    auto pending = m_auth->get_pending_sign_in();
    ASSERT_TRUE(pending);
    // The address carries only the challenge derived from the verifier. The verifier itself first
    // goes out in the finishing request, which lets the service tie the two together.
    EXPECT_EQ(opened[0], service().origin() + "/api/v1/auth/apple/start?challenge=" + signin::code_challenge(pending->verifier) + "&return=loopback&port=" + std::to_string(port) + "&lang=pt-BR");
    // The listener sent the browser on to the service's page, and closed.
    EXPECT_EQ(lines_starting(log, "return "), std::vector<std::string> { "302 https://done.example/signed-in?x=1 " });
    EXPECT_TRUE(closes(port));

    EXPECT_EQ(call("google_sign_in", { { "code", "known-code" } }), R"({"status":"signedIn","profileId":"321","restriction":null})");
    EXPECT_FALSE(m_auth->get_pending_sign_in());
    // The answer is JSON text, so a signed-in profile comes back with its quotes, while a
    // signed-out state is a bare null.
    EXPECT_EQ(call("auth_state"), "\"321\"");
    EXPECT_TRUE(MUST(storage::storage_read("session")).has_value());
    EXPECT_TRUE(MUST(storage::read_saved_account("321")).has_value());
    auto sent = journal("/api/v1/auth/apple").back();
    EXPECT_EQ(sent["body"], R"({"code":"known-code","verifier":")" + pending->verifier + R"("})");
    EXPECT_EQ(header(sent, "authorization"), std::nullopt);
    // Finishing the sign-in answers its own caller and emits no second event.
    EXPECT_EQ(sign_in_events().size(), 1u);
}

// An error coming back ends the wait but not the attempt: the verifier stays pending, and no
// session appears. The begin call names no provider, which selects Google.
TEST_F(BrowserSignIn, ErrorReturnReachesThePageAndKeepsTheAttempt)
{
    start_client();
    seed_browser_return({ { "error", "access_denied" } });
    EXPECT_EQ(call("google_sign_in_begin"), "null");
    auto event = app.wait_for_event("auth:google");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->payload.dump(), R"({"provider":"google","code":null,"error":"access_denied"})");
    EXPECT_EQ(lines_starting(browser_log(1), "return "), std::vector<std::string> { "200  " + close_window_page });
    auto pending = m_auth->get_pending_sign_in();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->provider, signin::SignInProvider::Google);
    EXPECT_EQ(call("auth_state"), "null");
}

TEST_F(BrowserSignIn, CancelWhileTheBrowserIsAwayClosesTheListener)
{
    start_client();
    // A null provider is accepted like a missing one. No browser return has been seeded, so the
    // visit ends on the start page.
    EXPECT_EQ(call("google_sign_in_begin", { { "provider", nullptr } }), "null");
    auto log = browser_log(1);
    // The start page kept the browser: the listener is still waiting.
    EXPECT_EQ(lines_starting(log, "page "), std::vector<std::string> { "200 " });
    auto port = port_of(lines_starting(log, "open ").at(0));
    EXPECT_TRUE(accepts_connections(port));

    // Unlike an error or a timeout, cancelling also discards the pending attempt, so even a code
    // the service knows is refused afterwards.
    EXPECT_EQ(call("google_sign_in_cancel"), "null");
    EXPECT_TRUE(closes(port));
    EXPECT_FALSE(m_auth->get_pending_sign_in());
    EXPECT_EQ(json::parse(call("google_sign_in", { { "code", "known-code" } }))["error"]["message"]["code"], "invalid_credentials");
    EXPECT_TRUE(sign_in_events().empty());
    // Cancelling with nothing under way is no error either.
    EXPECT_EQ(call("google_sign_in_cancel"), "null");
}

TEST_F(BrowserSignIn, SecondBeginReplacesTheWaitingAttempt)
{
    start_client();
    EXPECT_EQ(call("google_sign_in_begin"), "null");
    auto first = port_of(lines_starting(browser_log(1), "open ").at(0));
    // Taken before the second begin overwrites it, for comparing the verifiers at the end.
    auto abandoned = m_auth->get_pending_sign_in();

    seed_browser_return({ { "code", "known-code" } });
    EXPECT_EQ(call("google_sign_in_begin"), "null");
    ASSERT_TRUE(app.wait_for_event("auth:google"));
    // The log runs on through the test, so the second visit is complete at two "end" lines and
    // both addresses are present in order.
    auto log = browser_log(2);
    auto opened = lines_starting(log, "open ");
    ASSERT_EQ(opened.size(), 2u);
    auto second = port_of(opened[1]);
    EXPECT_NE(second, first);
    // A single return line shows that only the second visit came back to a listener.
    EXPECT_EQ(lines_starting(log, "return "), std::vector<std::string> { "200  " + close_window_page });
    EXPECT_TRUE(closes(first));
    EXPECT_NE(m_auth->get_pending_sign_in()->verifier, abandoned->verifier);

    // The finishing command uses the second attempt's verifier.
    EXPECT_EQ(json::parse(call("google_sign_in", { { "code", "known-code" } }))["status"], "signedIn");
    // The replaced attempt ends silently: the one event belongs to the second.
    EXPECT_EQ(sign_in_events().size(), 1u);
}

TEST_F(BrowserSignIn, NoReturnWithinTenMinutesClosesTheListenerAndKeepsTheAttempt)
{
    start_client();
    EXPECT_EQ(call("google_sign_in_begin"), "null");
    auto port = port_of(lines_starting(browser_log(1), "open ").at(0));
    // The listener's timer has to be registered before time moves. Were the clock advanced first,
    // the ten minutes would be counted from the later time and the listener would still be open at
    // the end.
    m_virtual_clock->wait_for_timers(1);
    m_virtual_clock->advance(std::chrono::seconds(599));
    // At 599 s the listener still answers, and a request for some other path gets "not found"
    // without ending the wait. One more second makes 600, the full ten minutes.
    EXPECT_EQ(ask(port, "GET /favicon.ico HTTP/1.1\r\n\r\n"), signin::not_found_response());
    m_virtual_clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(closes(port));
    // Running out of time closes only the port. The verifier stays pending and the page is told
    // nothing.
    EXPECT_TRUE(m_auth->get_pending_sign_in());
    EXPECT_TRUE(sign_in_events().empty());
}
