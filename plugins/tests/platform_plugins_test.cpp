/*
 * Checks the path, os, app, geolocation, event and window plugins one at a time, each built
 * directly on values or small fakes given by its test. Commands go through call(), and json_of()
 * or error_of() unpacks the answer for comparison. Events take another way out: the plugins push
 * them into a RecordingSink, whose list is compared afterwards. Several tests change a fake after
 * the plugin was built, so they also pin that the plugin asks it again on each call.
 */
#include "plugins/app/app_plugin.h"
#include "plugins/event/event_plugin.h"
#include "plugins/geolocation/geolocation_plugin.h"
#include "plugins/os/os_plugin.h"
#include "plugins/path/path_plugin.h"
#include "plugins/tests/test_support.h"
#include "plugins/window/window_plugin.h"

#include <gmock/gmock.h>

using namespace tovix::plugins;
using namespace tovix::plugins::testing;
using ::testing::HasSubstr;

namespace {

// The defaulted comparison covers all three fields, so whole lists of events can be compared in
// one EXPECT_EQ.
struct RecordedEvent {
    std::string event;
    Json payload;
    std::string target;
    bool operator==(RecordedEvent const&) const = default;
};

// Keeps a copy of each event in the order emitted, since the arguments are only references that
// may end with the call.
class RecordingSink final : public EventSink {
public:
    void emit(std::string const& event, Json const& payload, std::string const& target) override { events.push_back({ event, payload, target }); }
    std::vector<RecordedEvent> events;
};

TEST(PathPlugin, ResolvesFoldersAndJoinsPaths)
{
    // The AppCache folder is given with a trailing slash and expected back without it. Document is
    // left out of the map on purpose of the refusal below: a directory name the plugin knows but
    // has no folder for reads "unknown path", while Elsewhere reads "unknown directory".
    FixedPathResolver paths { { { BaseDirectory::AppCache, "/home/u/.cache/com.tovix/" }, { BaseDirectory::Download, "/home/u/Downloads" } } };
    PathPlugin path(paths);
    EXPECT_EQ(json_of(call(path, "resolve_directory", { { "directory", "AppCache" } })), "/home/u/.cache/com.tovix");
    EXPECT_EQ(json_of(call(path, "resolve_directory", { { "directory", "Download" } })), "/home/u/Downloads");
    EXPECT_THAT(error_of(call(path, "resolve_directory", { { "directory", "Document" } })), HasSubstr("unknown path"));
    EXPECT_THAT(error_of(call(path, "resolve_directory", { { "directory", "Elsewhere" } })), HasSubstr("unknown directory"));

    struct Case {
        char const* command;
        char const* args;
        char const* expected;
    };
    // Joining "a/", "", "./b" and "../c" drops the empty part, walks to a/b, and the ".." takes b
    // away again, leaving a/c. An absolute later part is only appended by join ("/a" and "/b" give
    // /a/b), but restarts the path in resolve, where "/c" discards "/a" and "b".
    for (auto const& c : std::vector<Case> {
             { "join", R"({"paths":["/home/u/Downloads","Tovix","tovix-data-2026-12-15.zip"]})", R"("/home/u/Downloads/Tovix/tovix-data-2026-12-15.zip")" },
             { "join", R"({"paths":["a/","","./b","../c"]})", R"("a/c")" },
             { "join", R"({"paths":["/a","/b"]})", R"("/a/b")" },
             { "join", R"({"paths":[]})", R"(".")" },
             { "resolve", R"({"paths":["/a","b","/c","d"]})", R"("/c/d")" },
             { "normalize", R"({"path":"/a//b/./c/../"})", R"("/a/b")" },
             { "dirname", R"({"path":"/a/b/c.zip"})", R"("/a/b")" },
             { "dirname", R"({"path":"c.zip"})", R"(".")" },
             { "basename", R"({"path":"/a/b/c.zip"})", R"("c.zip")" },
             { "basename", R"({"path":"/a/b/c.zip","ext":".zip"})", R"("c")" },
             { "extname", R"({"path":"/a/b/c.tar.gz"})", R"("gz")" },
             { "is_absolute", R"({"path":"/a"})", "true" },
             { "is_absolute", R"({"path":"a"})", "false" },
         }) {
        // Both sides are compared as parsed JSON, so true must come back as a boolean and not as
        // the text "true".
        EXPECT_EQ(json_of(call(path, c.command, Json::parse(c.args))), Json::parse(c.expected)) << c.command << " " << c.args;
    }
    EXPECT_THAT(error_of(call(path, "join", Json::parse(R"({"paths":[1]})"))), HasSubstr("invalid argument paths"));
    // A name without a dot is an error for extname, not an empty answer.
    EXPECT_THAT(error_of(call(path, "extname", { { "path", "/a/b" } })), HasSubstr("no extension"));
}

TEST(OsPlugin, ReportsLinuxAndTheUsersLocale)
{
    // The lambda holds this map by reference. Refilling it below therefore changes what the one
    // OsPlugin sees, which works because locale looks the variables up at call time.
    std::map<std::string, std::string> environment;
    OsPlugin os([&](char const* name) -> std::optional<std::string> {
        // An unset variable gives nullopt while one set to "" gives an empty string; the case with
        // an empty LC_ALL depends on that difference.
        auto it = environment.find(name);
        return it == environment.end() ? std::nullopt : std::optional(it->second);
    });
    EXPECT_EQ(json_of(call(os, "platform")), "linux");
    EXPECT_EQ(json_of(call(os, "family")), "unix");
    EXPECT_FALSE(json_of(call(os, "arch")).get<std::string>().empty());
    EXPECT_EQ(json_of(call(os, "locale")), nullptr);

    struct Case {
        std::map<std::string, std::string> environment;
        Json expected;
    };
    // LC_MESSAGES wins over LANG, and LC_ALL wins over LANG even when its value, C.UTF-8, names no
    // language and gives null. An empty LC_ALL is passed over, so LANG's "fr" counts. The part
    // from "." or "@" on is cut and "_" becomes "-": pt_BR@latin reads pt-BR. Text that does not
    // fit the shape of a locale gives null instead of being handed on.
    for (auto const& c : std::vector<Case> {
             { { { "LANG", "de_DE.UTF-8" } }, "de-DE" },
             { { { "LANG", "de_DE.UTF-8" }, { "LC_MESSAGES", "pt_BR@latin" } }, "pt-BR" },
             { { { "LANG", "de_DE.UTF-8" }, { "LC_ALL", "C.UTF-8" } }, nullptr },
             { { { "LANG", "POSIX" } }, nullptr },
             { { { "LANG", "fr" }, { "LC_ALL", "" } }, "fr" },
             { { { "LANG", "en_US;rm -rf" } }, nullptr },
         }) {
        environment = c.environment;
        EXPECT_EQ(json_of(call(os, "locale")), c.expected) << Json(c.environment).dump();
    }
    EXPECT_EQ(error_of(call(os, "hostname")), "Command hostname not found");
}

TEST(AppAndGeolocationPlugins, AnswerTheirFacts)
{
    AppPlugin app({ "Tovix", "com.tovix", "1.0.6", "0.1.0", std::nullopt });
    EXPECT_EQ(json_of(call(app, "version")), "1.0.6");
    EXPECT_EQ(json_of(call(app, "identifier")), "com.tovix");
    // The bundle type was given as nullopt above and reaches the page as JSON null, not as an
    // error.
    EXPECT_EQ(json_of(call(app, "bundle_type")), nullptr);
    EXPECT_EQ(error_of(call(app, "register_listener")), "Command register_listener not found");

    struct NoPositions final : PositionSource {
        tovix::Result<Position> locate(PositionRequest const&) const override { return tovix::fail(tovix::Error::failed("position unavailable: none")); }
    } positions;
    GeolocationPlugin geolocation(positions);
    // The reply grants both permissions though the request names one, and it comes even though
    // locate() can only fail here.
    EXPECT_EQ(json_of(call(geolocation, "request_permissions", { { "permissions", { "location" } } })),
        (Json { { "location", "granted" }, { "coarseLocation", "granted" } }));
    EXPECT_EQ(error_of(call(geolocation, "get_current_position")), "position unavailable: none");
}

TEST(EventPlugin, ListenersAreKeptPerEventAndPageEmitsReachTheSink)
{
    EventRegistry registry;
    RecordingSink sink;
    EventPlugin event(registry, sink);
    auto first = json_of(call(event, "listen", { { "event", "backup-export-progress" }, { "handler", 7 } }));
    json_of(call(event, "listen", { { "event", "backup-export-progress" }, { "handler", 8 }, { "target", "main" } }));
    json_of(call(event, "listen", { { "event", "hotswap://lifecycle" }, { "handler", 9 } }));
    // Handler 7 was registered without a target and hears the event for whichever window is asked
    // about; 8 is bound to main and is missing for "other". Handler 9 listens to a different event
    // and appears in neither list.
    EXPECT_EQ(registry.handlers("backup-export-progress", "main"), (std::vector<std::uint64_t> { 7, 8 }));
    EXPECT_EQ(registry.handlers("backup-export-progress", "other"), (std::vector<std::uint64_t> { 7 }));

    // The id to remove is what listen answered, not the handler number 7.
    json_of(call(event, "unlisten", { { "event", "backup-export-progress" }, { "eventId", first } }));
    // Removing the same listener again must succeed, since json_of() reports an error as a test
    // failure.
    json_of(call(event, "unlisten", { { "event", "backup-export-progress" }, { "eventId", first } }));
    EXPECT_EQ(registry.handlers("backup-export-progress", "main"), (std::vector<std::uint64_t> { 8 }));
    EXPECT_THAT(error_of(call(event, "listen", { { "event", "bad event<script>" }, { "handler", 1 } })), HasSubstr("invalid event name"));
    EXPECT_THAT(error_of(call(event, "listen", { { "event", "x" } })), HasSubstr("missing argument handler"));

    json_of(call(event, "emit", { { "event", "qv:ready" }, { "payload", { { "a", 1 } } } }));
    json_of(call(event, "emit_to", { { "target", "main" }, { "event", "qv:ping" } }));
    // An emit without a target is recorded with "", and an event sent without a payload carries
    // JSON null.
    EXPECT_EQ(sink.events, (std::vector<RecordedEvent> { { "qv:ready", { { "a", 1 } }, "" }, { "qv:ping", nullptr, "main" } }));
}

TEST(WindowPlugin, ReportsFocusAndEmitsOnlyChanges)
{
    struct Window final : WindowState {
        bool focused = true;
        bool is_focused() const override { return focused; }
        bool is_visible() const override { return true; }
        std::string title() const override { return "Tovix"; }
    } window;
    WindowPlugin plugin(window);
    EXPECT_EQ(json_of(call(plugin, "is_focused")), true);
    // The plugin was built while this was true, so the next answer shows that it reads the
    // window's state and keeps no copy.
    window.focused = false;
    EXPECT_EQ(json_of(call(plugin, "is_focused")), false);
    EXPECT_EQ(error_of(call(plugin, "close")), "Command close not found");

    RecordingSink sink;
    WindowFocus focus(sink);
    for (bool state : { true, true, false, false, true })
        focus.set_focused(state);
    // Of the five states only the first true, the first false and the last true emit: a repeat of
    // the state before is dropped, while the very first call counts as a change.
    EXPECT_EQ(sink.events.size(), 3u);
    EXPECT_EQ(sink.events.back(), (RecordedEvent { window_focus_event, { { "focused", true } }, "" }));
}

}
