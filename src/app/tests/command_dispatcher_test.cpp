/*
 * Runs calls through a CommandDispatcher over the shell's own commands and compares the answers
 * with the exact text expected. Each call hands a one-shot promise to the reply sink while the
 * test keeps the matching future, so answers from a runtime thread and from the calling thread are
 * read the same way. The fixture builds the runtime, state and registry before the dispatcher that
 * is made from them, and adds one asynchronous command that answers bytes. Commands that log write
 * into a string stream, which the tests also use to prove that a failed call logged nothing.
 */
#include "src/app/command_dispatcher.h"

#include "src/lib/shell_commands.h"
#include "src/lib/shell_registration.h"

#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovix::app::CommandDispatcher;
using tovix::app::DispatchCall;

// What reached the page, and on which thread.
struct Answer {
    // True from resolve, false from reject. A call that timed out is false as well, and only its
    // text, "no answer", tells the two apart.
    bool ok { false };
    // The answer dumped as JSON, so a string keeps its quotes: the version arrives as "2.50.6"
    // with them, an empty result as null.
    std::string text;
    bool bytes { false };
    std::thread::id thread;
};

// Owns the promise and fulfils it once: a second answer would throw std::future_error, and a sink
// destroyed without answering leaves a broken promise that makes the future's get() throw.
class RecordingReply final : public tovix::app::ReplySink {
public:
    explicit RecordingReply(std::promise<Answer> promise)
        : m_promise(std::move(promise))
    {
    }
    void resolve(tovix::CommandAnswer answer) override
    {
        // Bytes are turned into a JSON array of numbers so that both kinds of answer compare as
        // text; the flag keeps the kind, which the text alone would not prove.
        bool bytes = std::holds_alternative<tovix::CommandBytes>(answer);
        std::string text = bytes ? json(std::get<tovix::CommandBytes>(answer)).dump() : std::get<tovix::CommandJson>(answer).dump();
        m_promise.set_value({ true, text, bytes, std::this_thread::get_id() });
    }
    void reject(tovix::CommandJson error) override { m_promise.set_value({ false, error.dump(), false, std::this_thread::get_id() }); }

private:
    std::promise<Answer> m_promise;
};

class DispatcherTest : public testing::Test {
protected:
    // The dispatcher member is already constructed when this body runs, so the commands are added
    // to a registry it was given earlier. Calls must therefore wait until the constructor is done.
    DispatcherTest()
    {
        tovix::add_shell_commands(*m_registry, { .state = m_state, .webview_version = [] { return std::optional<std::string>("2.50.6"); }, .log = &m_log });
        m_registry->add_async("media_file_read", [](tovix::CommandCall call) -> tovix::Task<tovix::CommandReply> {
            // A missing name, or a body of raw bytes instead of JSON, gives an error here, and its
            // text becomes the rejection as it stands.
            auto name = call.args.required<std::string>("name");
            if (!name)
                co_return tovix::fail(tovix::CommandJson(name.error()));
            co_return tovix::CommandAnswer(tovix::CommandBytes(name->begin(), name->end()));
        });
    }

    struct Pending {
        bool recognised;
        std::future<Answer> answer;
        // The wait is bounded so that a lost answer fails the test and doesn't hang it. Call this
        // once for each Pending: reading the future consumes it.
        Answer get() { return answer.wait_for(10s) == std::future_status::ready ? answer.get() : Answer { false, "no answer", false, {} }; }
    };

    Pending dispatch(std::string command, std::variant<json, std::vector<uint8_t>> body = json::object())
    {
        std::promise<Answer> promise;
        // The future has to be taken before the promise is moved into the sink.
        auto future = promise.get_future();
        bool recognised = m_dispatcher.dispatch(DispatchCall { std::move(command), std::move(body), "main", {} },
            std::make_unique<RecordingReply>(std::move(promise)));
        return { recognised, std::move(future) };
    }

    // Declared first and so destroyed last: the dispatcher built on its handle goes before the
    // runtime does.
    std::unique_ptr<tovix::Runtime> m_runtime { tovix::Runtime::create({ .workers = 2 }).value() };
    std::shared_ptr<tovix::AppState> m_state { std::make_shared<tovix::AppState>() };
    std::shared_ptr<tovix::CommandRegistry> m_registry { std::make_shared<tovix::CommandRegistry>() };
    std::ostringstream m_log;
    CommandDispatcher m_dispatcher { m_registry, m_runtime->handle() };
};

// An unrecognised name makes dispatch return false, yet the reply is still rejected, so the page
// isn't left waiting. Names match exactly: "Login" and "login " fail although "login" is a
// command, and the text repeats the name unchanged, even when it is empty.
TEST_F(DispatcherTest, UnknownNamesGetTheNotFoundTextAsSent)
{
    for (std::string name : std::vector<std::string> { "Login", "login ", "", "log_in", "abcdefgh", std::string(22, 'a'), std::string(33, 'a'), "plugin:fs|read_file" }) {
        auto call = dispatch(name);
        EXPECT_FALSE(call.recognised) << name;
        auto answer = call.get();
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, json("Command " + name + " not found").dump());
    }
}

TEST_F(DispatcherTest, SyncCommandsAnswerOnTheCallingThreadBeforeDispatchReturns)
{
    auto call = dispatch("runtime_context", json { { "extra", 1 } });
    EXPECT_TRUE(call.recognised);
    // A zero wait only polls: it is ready only if the answer was set before dispatch returned. It
    // must come before get(), which consumes the future.
    ASSERT_EQ(call.answer.wait_for(0s), std::future_status::ready);
    auto answer = call.get();
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.text, R"({"mode":"child","instanceLabel":"default"})");
    EXPECT_EQ(answer.thread, std::this_thread::get_id());

    // The surplus key is ignored, the command answers null, and its message reaches the log with a
    // prefix and a newline.
    auto logged = dispatch("ws_log_event", json { { "message", "x" }, { "extra", 1 } });
    EXPECT_EQ(logged.get().text, "null");
    EXPECT_EQ(m_log.str(), "[chat-ws-event] x\n");
}

TEST_F(DispatcherTest, AsyncCommandsRunOnTheRuntimeAndOverlap)
{
    // All three calls are sent before the first answer is read, so they can be outstanding
    // together.
    auto first = dispatch("get_server_config");
    auto second = dispatch("get_server_config");
    auto version = dispatch("webview_version");
    for (auto* call : { &first, &second }) {
        EXPECT_TRUE(call->recognised);
        auto answer = call->get();
        EXPECT_TRUE(answer.ok);
        EXPECT_NE(answer.thread, std::this_thread::get_id());
        // Key order is part of the answer: apiBase opens the object, and the comma before fcm
        // shows that it comes later.
        EXPECT_TRUE(answer.text.starts_with(R"({"apiBase":")")) << answer.text;
        EXPECT_NE(answer.text.find(R"(,"fcm":)"), std::string::npos);
        // A build for the fake service tells the page where its update host is.
        EXPECT_NE(answer.text.find(R"("updateHost":"https://)"), std::string::npos) << answer.text;
    }
    EXPECT_EQ(version.get().text, R"("2.50.6")");
}

TEST_F(DispatcherTest, ArgumentAndHandlerErrorsRejectTheCall)
{
    struct Case {
        std::string command;
        std::variant<json, std::vector<uint8_t>> body;
        // The whole rejection as JSON text: a quoted string for argument errors, an object with
        // kind and message for some handler errors.
        std::string rejection;
    };
    std::vector<Case> const cases = {
        { "set_api_locale", json::object(), json("invalid args `locale` for command `set_api_locale`: command set_api_locale missing required key locale").dump() },
        { "ws_log_event", json { { "message", 5 } }, json("invalid args `message` for command `ws_log_event`: invalid type: integer `5`, expected a string").dump() },
        { "app_disguise_set", json { { "app", "notes" } }, json("invalid args `id` for command `app_disguise_set`: command app_disguise_set missing required key id").dump() },
        { "media_file_read", std::vector<uint8_t> { 1, 2 }, json("invalid args `name` for command `media_file_read`: command media_file_read expected a value for key name but the IPC call used a bytes payload").dump() },
        { "create_child_instance", json { { "label", "a" } }, R"({"kind":"Auth","message":"create_child_instance is only available on Windows"})" },
        { "app_disguise_set", json { { "id", "notes" } }, R"("app disguise is not available on this platform")" },
        // A command of an area this build does not have yet fails cleanly.
        { "login", json { { "email", "a@b" } }, R"({"kind":"Http","message":"login is not available in this build"})" },
    };
    for (auto const& c : cases) {
        auto call = dispatch(c.command, c.body);
        // Recognised means only that the name is registered; bad arguments and failing handlers
        // still count as recognised.
        EXPECT_TRUE(call.recognised) << c.command;
        auto answer = call.get();
        EXPECT_FALSE(answer.ok) << c.command;
        EXPECT_EQ(answer.text, c.rejection);
    }
    // The ws_log_event call with a number as its message was refused before it could write a line.
    EXPECT_EQ(m_log.str(), "");
}

TEST_F(DispatcherTest, ByteAnswersReachTheReplyAsBytes)
{
    // The handler reads only the name, so dir has no effect; "ab" comes back as its two byte
    // values, 97 and 98.
    auto answer = dispatch("media_file_read", json { { "dir", "media" }, { "name", "ab" } }).get();
    EXPECT_TRUE(answer.ok);
    EXPECT_TRUE(answer.bytes);
    EXPECT_EQ(answer.text, "[97,98]");
}

}
