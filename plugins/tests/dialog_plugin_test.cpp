/*
 * Checks how dialog arguments become requests and how the chosen paths become answers, with a fake
 * in place of real dialogs. Each test call goes through the plugin to the fake, which records the
 * request and immediately hands back the preset choice.
 */
#include "plugins/dialog/dialog_plugin.h"
#include "plugins/tests/test_support.h"

#include <gmock/gmock.h>

using namespace tovix::plugins;
using namespace tovix::plugins::testing;
using ::testing::HasSubstr;

namespace {

// Answers every dialog with a preset choice and keeps the requests.
class PresetDialogs final : public FileDialogs {
public:
    // Calls done before returning, so the choice must be set before the plugin is called.
    void show(FileDialogRequest request, Done done) override
    {
        requests.push_back(std::move(request));
        done(choice);
    }
    std::vector<std::string> choice;
    std::vector<FileDialogRequest> requests;
};

TEST(DialogPlugin, PassesFiltersAndAnswersThePathOrNull)
{
    PresetDialogs dialogs;
    DialogPlugin dialog(dialogs);

    dialogs.choice = { "/home/u/Downloads/Tovix/tovix-data-2026-12-15.zip" };
    auto args = Json::parse(R"({"options":{"defaultPath":"/home/u/Downloads/Tovix/tovix-data-2026-12-15.zip",
        "filters":[{"name":"Tovix backup","extensions":["zip"]}]}})");
    EXPECT_EQ(json_of(call(dialog, "save", args)), "/home/u/Downloads/Tovix/tovix-data-2026-12-15.zip");
    ASSERT_EQ(dialogs.requests.size(), 1u);
    EXPECT_EQ(dialogs.requests[0].kind, FileDialogRequest::Kind::Save);
    EXPECT_EQ(dialogs.requests[0].filters, (std::vector<FileFilter> { { "Tovix backup", { "zip" } } }));
    EXPECT_EQ(dialogs.requests[0].default_path, "/home/u/Downloads/Tovix/tovix-data-2026-12-15.zip");

    // An empty choice stands for a cancelled dialog and becomes null.
    dialogs.choice = {};
    EXPECT_EQ(json_of(call(dialog, "open", Json::parse(R"({"filters":[{"name":"Tovix data export","extensions":["zip"]}]})"))), nullptr);
    // With two paths chosen, "multiple" yields an array of both; without it the first path alone
    // is answered as a string.
    dialogs.choice = { "/a.zip", "/b.zip" };
    EXPECT_EQ(json_of(call(dialog, "open", Json::parse(R"({"multiple":true})"))), Json::parse(R"(["/a.zip","/b.zip"])"));
    EXPECT_EQ(json_of(call(dialog, "open")), "/a.zip");

    for (auto const* bad : { R"({"filters":"zip"})", R"({"filters":[{"name":"x","extensions":["*.zip"]}]})",
             R"({"filters":[{"name":"x","extensions":[]}]})", R"({"filters":[{"extensions":["zip"]}]})", R"({"multiple":"yes"})" }) {
        EXPECT_THAT(error_of(call(dialog, "open", Json::parse(bad))), HasSubstr("argument")) << bad;
    }
    // One save and three opens make four requests, so the five malformed calls were refused before
    // a dialog was shown.
    EXPECT_EQ(dialogs.requests.size(), 4u);
    EXPECT_EQ(error_of(call(dialog, "message")), "Command message not found");
}

}
