/*
 * Checks the command table, the argument reader, the shell commands and the server configuration
 * by calling their functions directly. Calls are imitated by CommandArgs built from a command name
 * and either a JSON object or raw bytes; the name given there reappears in the expected error
 * texts. Many answers are compared as dumped text, because that also pins member order and tells a
 * plain string from an object. Log output goes to string streams, so complete lines can be
 * compared.
 */
#include "framework/command_texts.h"
#include "src/lib/command_table.h"
#include "src/lib/shell_commands.h"

#include <gtest/gtest.h>
#include <set>
#include <sstream>

namespace {

using nlohmann::json;
using tovix::CommandArgs;
using tovix::CommandMode;

TEST(CommandTable, MatchesNamesExactly)
{
    EXPECT_TRUE(tovix::find_command("login"));
    EXPECT_TRUE(tovix::find_command("read_own_profile_fallback_source"));
    for (auto name : { "Login", "login ", "log_in", "", "logi", std::string(40, 'a').c_str() })
        EXPECT_FALSE(tovix::find_command(name)) << name;
    // The name is inserted as it is, so an empty one leaves two spaces in a row.
    EXPECT_EQ(tovix::framework::not_found_error(""), "Command  not found");
    EXPECT_EQ(tovix::framework::not_found_error("stage_media2"), "Command stage_media2 not found");
}

TEST(CommandTable, NineCommandsRunOnTheMainThread)
{
    std::set<std::string_view> sync;
    std::set<std::string_view> names;
    for (auto const& command : tovix::command_table()) {
        names.insert(command.name);
        if (command.mode == CommandMode::Sync)
            sync.insert(command.name);
        // No command has a name of these lengths.
        for (size_t absent : { 8, 22, 26, 28, 29, 30, 31 })
            EXPECT_NE(command.name.size(), absent) << command.name;
    }
    // A set drops repeats, so equal sizes prove that no name occurs twice in the table.
    EXPECT_EQ(names.size(), tovix::command_table().size());
    // These are the names add_shell_commands registers with add_sync. app_disguise_set is absent
    // because it is registered as async, so a change of mode must be made in the table, the
    // registration and here. Both sides are sorted sets, so table order does not matter.
    EXPECT_EQ(sync, (std::set<std::string_view> { "app_commit_hash", "runtime_context", "app_disguise_get", "launch_child_instance", "remove_child_instance", "rename_child_instance", "create_child_instance", "list_child_instances", "ws_log_event" }));
}

TEST(CommandArgs, ReportsMissingMistypedAndMisplacedArguments)
{
    // The unknown key "other" is not itself an error; the report is about the key that was asked
    // for.
    CommandArgs args("set_api_locale", json { { "other", 1 } });
    EXPECT_EQ(args.required<std::string>("locale").error(),
        "invalid args `locale` for command `set_api_locale`: command set_api_locale missing required key locale");

    CommandArgs typed("ws_log_event", json { { "message", 5 } });
    EXPECT_EQ(typed.required<std::string>("message").error(),
        "invalid args `message` for command `ws_log_event`: invalid type: integer `5`, expected a string");
    // Present but null is a mistyped value, not a missing key.
    CommandArgs null_value("ws_log_event", json { { "message", nullptr } });
    EXPECT_EQ(null_value.required<std::string>("message").error(),
        "invalid args `message` for command `ws_log_event`: invalid type: null, expected a string");

    // A bytes payload has no keys at all, so the error names the form of the payload instead of a
    // missing key.
    CommandArgs raw("video_trim_points", std::vector<uint8_t> { 1, 2 });
    EXPECT_EQ(raw.required<std::string>("id").error(),
        "invalid args `id` for command `video_trim_points`: command video_trim_points expected a value for key id but the IPC call used a bytes payload");

    CommandArgs optional("login", json { { "email", "a@b" }, { "keepDevice", nullptr } });
    // For an optional argument null and absent both mean no value, and neither is an error. This
    // differs from required, which rejects null as mistyped.
    EXPECT_EQ(optional.optional<bool>("keepDevice").value(), std::nullopt);
    EXPECT_EQ(optional.optional<bool>("missing").value(), std::nullopt);

    // A negative number must be refused for an unsigned type; converted silently, -1 would become
    // 18446744073709551615.
    CommandArgs range("resize_staged_media", json { { "size", -1 } });
    EXPECT_FALSE(range.required<uint64_t>("size"));
}

TEST(ShellCommands, AnswerAsThePlatformAllows)
{
    using tovix::CommandJson;
    // The handlers called with this read no arguments, so the command name "x" never shows in a
    // result.
    CommandArgs none("x", json::object());
    EXPECT_EQ(tovix::runtime_context(none)->dump(), R"({"mode":"child","instanceLabel":"default"})");
    EXPECT_EQ(tovix::app_disguise_get(none)->dump(), R"("default")");
    EXPECT_EQ(tovix::list_child_instances(none)->dump(), "[]");
    // Only the length is compared, so the test holds whichever commit was built.
    EXPECT_EQ(tovix::app_commit_hash(none)->get<std::string>().size(), 7u);

    struct Case {
        json id;
        std::string rejection;
    };
    // The inner quotes come from dump and show that the rejection is a JSON string, not an
    // AppError object. The empty id counts as present: it passes the argument check and is then
    // rejected as unknown.
    for (auto const& c : std::vector<Case> {
             { "notes", R"("app disguise is not available on this platform")" },
             { "Notes", R"("unknown disguise Notes")" },
             { "", R"("unknown disguise ")" },
         }) {
        CommandArgs args("app_disguise_set", json { { "id", c.id } });
        EXPECT_EQ(tovix::app_disguise_set(args).error().dump(), c.rejection);
    }
    // The injected key "app" is not a page argument.
    CommandArgs injected("app_disguise_set", json { { "app", "notes" } });
    EXPECT_EQ(tovix::app_disguise_set(injected).error().get<std::string>(),
        "invalid args `id` for command `app_disguise_set`: command app_disguise_set missing required key id");

    // oldLabel is read first and succeeds, so the error names newLabel. It also shows that
    // arguments are checked before the platform refusal.
    CommandArgs rename_partial("rename_child_instance", json { { "oldLabel", "a" } });
    EXPECT_EQ(tovix::rename_child_instance(rename_partial).error().get<std::string>(),
        "invalid args `newLabel` for command `rename_child_instance`: command rename_child_instance missing required key newLabel");
    // With both labels present the handler gets as far as windows_only, whose error is an object
    // with a kind and a message.
    CommandArgs rename("rename_child_instance", json { { "oldLabel", "a" }, { "newLabel", "b" } });
    EXPECT_EQ(tovix::rename_child_instance(rename).error().dump(),
        R"({"kind":"Auth","message":"rename_child_instance is only available on Windows"})");
    // An empty label is still a string, so it satisfies the argument check.
    CommandArgs remove("remove_child_instance", json { { "label", "" } });
    EXPECT_EQ(tovix::remove_child_instance(remove)->dump(), "null");
}

TEST(ShellCommands, WsLogEventWritesOneLine)
{
    std::ostringstream log;
    // The extra key is ignored and does not reach the log.
    CommandArgs args("ws_log_event", json { { "message", "x" }, { "extra", 1 } });
    EXPECT_EQ(tovix::ws_log_event(args, log)->dump(), "null");
    EXPECT_EQ(log.str(), "[chat-ws-event] x\n");

    // Whatever the page sends stays on its one line, and nothing it sends
    // reads like an escape it did not send.
    using namespace std::string_literals;
    // The zero-byte case needs the s suffix: a std::string made from a plain literal would stop at
    // "nul" and leave the escape untested. The "back" case holds a backslash followed by n, so two
    // backslashes are expected, where the real line feed of the first case gives one.
    struct Case {
        std::string message;
        std::string line;
    } const cases[] {
        { "x\n[media] forged", "x\\n[media] forged" },
        { "a\r\nb", "a\\r\\nb" },
        { "nul\0end"s, "nul\\x00end" },
        { "\t\x01\x1b[2J\x1f\x7f", "\\t\\x01\\x1b[2J\\x1f\\x7f" },
        { "back\\n slash", "back\\\\n slash" },
        { "caf\xc3\xa9 ~", "caf\xc3\xa9 ~" },
    };
    for (auto const& c : cases) {
        // A fresh stream for each case keeps earlier lines out of the comparison.
        std::ostringstream one;
        EXPECT_TRUE(tovix::ws_log_event(CommandArgs("ws_log_event", json { { "message", c.message } }), one));
        EXPECT_EQ(one.str(), "[chat-ws-event] " + c.line + "\n") << json(c.message).dump();
    }

    // The argument is read before anything is written, so a rejected call must not leave even the
    // prefix behind.
    std::ostringstream untouched;
    CommandArgs bad("ws_log_event", json { { "message", 5 } });
    EXPECT_FALSE(tovix::ws_log_event(bad, untouched));
    EXPECT_EQ(untouched.str(), "");
}

}

#include "src/lib/server_config.h"

namespace {

TEST(ServerConfig, KeepsKeyOrderAndNullsIncompletePushSettings)
{
    // The values follow the member order of PushSettings. The blanks around the project id must be
    // gone from the answer, which shows that trimmed values are sent and not just tested for
    // emptiness.
    tovix::PushSettings push { " tovix-1a2b3 ", "1:123456789012:android:0123456789abcdef012345", "AIzaKey_-", "123456789012" };
    EXPECT_EQ(tovix::server_config("https://api.test", "https://media.test", push).dump(),
        R"({"apiBase":"https://api.test","mediaBase":"https://media.test","fcm":{"projectId":"tovix-1a2b3","applicationId":"1:123456789012:android:0123456789abcdef012345","apiKey":"AIzaKey_-","senderId":"123456789012"}})");
    // White space is Unicode white space: a no-break space alone is blank too.
    push.api_key = " \xc2\xa0\t";
    // One blank value is enough to turn the whole of "fcm" into null, though the other three are
    // still filled.
    EXPECT_EQ(tovix::server_config("https://api.test", "https://media.test", push).dump(),
        R"({"apiBase":"https://api.test","mediaBase":"https://media.test","fcm":null})");
}

TEST(ServerConfig, TestBuildsNameEveryOutsideServiceAtTheFakeServiceLast)
{
    auto outside = tovix::build_settings::fake_outside_services("https://127.0.0.1:9443");
    // The empty braces give four empty push values, so "fcm" is null here; its key must still be
    // present in third place.
    auto answer = tovix::server_config("https://api.test", "https://media.test", {}, &outside);
    std::vector<std::string> keys;
    for (auto const& [key, value] : answer.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "apiBase", "mediaBase", "fcm", "outside" }));
    auto const& bases = answer["outside"];
    // The count also guards the loop below, which would pass without checking anything if the
    // object were empty.
    EXPECT_EQ(bases.size(), 13u);
    for (auto const& [name, base] : bases.items()) {
        auto text = base.get<std::string>();
        // Two schemes are accepted because the room server's base is a wss address while others
        // use https.
        bool fake = text.starts_with("https://127.0.0.1:9443/_outside/") || text.starts_with("wss://127.0.0.1:9443/_outside/");
        EXPECT_TRUE(fake) << name << " " << text;
    }
    // The path need not repeat the page name: ipGeolocation lives under "ip" and roomServer under
    // "room".
    EXPECT_EQ(bases["geocoding"], "https://127.0.0.1:9443/_outside/geocoding");
    EXPECT_EQ(bases["ipGeolocation"], "https://127.0.0.1:9443/_outside/ip");
    EXPECT_EQ(bases["roomServer"], "wss://127.0.0.1:9443/_outside/room");
}

}
