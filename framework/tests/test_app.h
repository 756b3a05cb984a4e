#pragma once

// A real application with one real WebKit view for the bridge tests: the
// app scheme serves `pages`; `js` runs an async function body in the top
// frame and returns its value as JSON once its promise settles.

#include "framework/app.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovix::framework::testing {

// The page half of docs/bridge.md, written straight from the document: it
// defines window.__TOVIX_BRIDGE__, invoke(), channels and event listeners.
extern char const* const s_harness_script;
std::string harness_page(std::string const& body = "");

class TestApp {
public:
    TestApp();
    ~TestApp();

    std::map<std::string, std::string> pages;
    AppSettings settings();
    // Builds and waits until the main window's page says it is ready.
    App& build(AppBuilder builder);
    AppHandle handle() const { return m_app->handle(); }

    // Runs `body` as an async function in window `label`'s top frame; the
    // JSON of its result. A rejected or thrown body gives {"thrown": text}.
    Json js(std::string const& body, std::string const& label = "main");
    // Spins the main loop until `done` or the safety limit (a failure).
    bool spin_until(std::function<bool()> done);
    void wait_for_ready(std::string const& label = "main");
    // Loads `uri` (empty: reloads) in the main window and waits until the new
    // document says it is ready.
    void navigate(std::string const& uri);
    // Runs `start` and waits until the main window's next load has finished
    // and its document is ready.
    void wait_for_load(std::function<void()> start);
    WebKitWebView* view(std::string const& label = "main");

    // Threads the test started; joined before the app goes.
    std::vector<std::thread> threads;

private:
    std::filesystem::path m_directory;
    std::optional<App> m_app;
};

}
