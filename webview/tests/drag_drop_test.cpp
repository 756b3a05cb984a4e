/*
 * Checks how a dropped URI becomes a path and how the drag controller turns drag signals into
 * enter, over, leave and drop events. The scenarios call the controller directly, step by step,
 * and turn the main loop by hand, because a leave is reported only once the loop runs. A recorder
 * keeps what the handler receives, and the lists are compared whole, so a missing, extra or
 * reordered event fails.
 */
#include "webview/drag_drop.h"

#include <gtest/gtest.h>

using namespace tovix::webview;

// Decoding works on bytes and the UTF-8 check has to follow it: %C3 and %A9 are each invalid alone
// but together form one character.
TEST(DragDropPaths, FilePrefixDroppedRestPercentDecoded)
{
    struct Case {
        char const* uri;
        char const* path;
    } const cases[] = {
        { "file:///tmp/a%20b.txt", "/tmp/a b.txt" },
        { "file:///tmp/c", "/tmp/c" },
        { "file:///tmp/caf%C3%A9", "/tmp/caf\xc3\xa9" },
        // Only the "file://" prefix goes; other schemes stay in the path.
        { "https://host/x%41", "https://host/xA" },
        { "file:/tmp/one-slash", "file:/tmp/one-slash" },
        // A % without two hexadecimal digits stays as it is.
        { "file:///tmp/100%", "/tmp/100%" },
        { "file:///tmp/%4", "/tmp/%4" },
        { "file:///tmp/%zz", "/tmp/%zz" },
        // Bytes that are not UTF-8 become U+FFFD.
        { "file:///tmp/%FFx", "/tmp/\xef\xbf\xbdx" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(path_from_drop_uri(c.uri), c.path) << c.uri;
}

namespace {

void run_idle()
{
    // FALSE keeps an iteration from blocking: ready sources run until none is left, then the loop
    // ends.
    while (g_main_context_iteration(nullptr, FALSE)) { }
}

// One scripted call. Motion and Drop read x and y, Data reads paths and info, and Drop alone reads
// answer. The 99, 99 of the first scenario's Data step is therefore unused, and its enter is
// expected at the earlier motion's 5, 6.
struct Step {
    enum Kind { Data, Motion, Leave, Idle, Drop } kind;
    std::int32_t x { 0 }, y { 0 };
    std::vector<std::string> paths {};
    // Drop steps write 2 here only to reach the answer field behind it.
    unsigned info { s_uri_list_target_info };
    // For Drop: what the drop signal is expected to answer.
    bool answer { false };
};

// Only a drop is answered with drop_answer; the other events get false.
struct Recorder {
    std::vector<DragEvent> events;
    bool drop_answer { true };
    bool operator()(DragEvent const& event)
    {
        events.push_back(event);
        return std::holds_alternative<DragDrop>(event) ? drop_answer : false;
    }
};

}

// GTK sends a leave before a drop as well as when the pointer really goes away, so the controller
// must wait to tell them apart. A drop arriving before the idle call takes the leave's place;
// otherwise the idle call reports the leave.
TEST(DragDropController, StatesTurnGtkSignalsIntoEvents)
{
    std::vector<std::string> const two { "/tmp/a b.txt", "/tmp/c" };
    std::vector<std::string> const other { "/tmp/other" };
    struct Case {
        char const* name;
        bool drop_answer;
        std::vector<Step> steps;
        std::vector<DragEvent> events;
        int finishes;
    } const cases[] = {
        { "motion before data is stored, drop after leave yields Drop and no Leave", true,
            { { Step::Motion, 5, 6 }, { Step::Data, 99, 99, two }, { Step::Motion, 7, 8 }, { Step::Motion, 9, 10 },
                { Step::Leave }, { Step::Drop, 11, 12, {}, 2, true }, { Step::Idle } },
            { DragEnter { two, { 5, 6 } }, DragOver { { 7, 8 } }, DragOver { { 9, 10 } }, DragDrop { two, { 11, 12 } } }, 1 },
        { "leaving without a drop yields Leave at idle; a second leave while idle does nothing", true,
            { { Step::Data, 0, 0, two }, { Step::Leave }, { Step::Idle }, { Step::Leave }, { Step::Idle } },
            { DragEnter { two, { 0, 0 } }, DragLeave {} }, 0 },
        { "a drop while entered is refused and keeps the paths for a later drop", true,
            { { Step::Data, 0, 0, two }, { Step::Drop, 1, 1, {}, 2, false }, { Step::Leave }, { Step::Drop, 2, 2, {}, 2, true } },
            { DragEnter { two, { 0, 0 } }, DragDrop { two, { 2, 2 } } }, 1 },
        { "a handler answering false still gets the drop", false,
            { { Step::Data, 0, 0, two }, { Step::Leave }, { Step::Drop, 3, 4, {}, 2, false }, { Step::Idle } },
            { DragEnter { two, { 0, 0 } }, DragDrop { two, { 3, 4 } } }, 1 },
        { "other drag data is ignored", true,
            { { Step::Data, 0, 0, two, 1 }, { Step::Motion, 4, 4 }, { Step::Leave }, { Step::Drop, 1, 1, {}, 2, false }, { Step::Idle } },
            {}, 0 },
        { "new data enters again and replaces the paths", true,
            { { Step::Data, 0, 0, two }, { Step::Data, 0, 0, other }, { Step::Leave }, { Step::Drop, 1, 2, {}, 2, true } },
            { DragEnter { two, { 0, 0 } }, DragEnter { other, { 0, 0 } }, DragDrop { other, { 1, 2 } } }, 1 },
        { "a drop with nothing left to drop is refused", true,
            { { Step::Data, 0, 0, two }, { Step::Leave }, { Step::Drop, 1, 1, {}, 2, true }, { Step::Leave }, { Step::Drop, 1, 1, {}, 2, false }, { Step::Idle } },
            { DragEnter { two, { 0, 0 } }, DragDrop { two, { 1, 1 } } }, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler shares ownership of the recorder, so the test can read the same event list
        // after the steps.
        auto recorder = std::make_shared<Recorder>();
        recorder->drop_answer = c.drop_answer;
        auto controller = DragDropController::create([recorder](DragEvent const& event) { return (*recorder)(event); });
        int finishes = 0;
        for (auto const& step : c.steps) {
            switch (step.kind) {
            case Step::Data: controller->data_received(step.info, step.paths); break;
            case Step::Motion: controller->motion({ step.x, step.y }); break;
            case Step::Leave: controller->leave(); break;
            case Step::Idle: run_idle(); break;
            case Step::Drop:
                // The answer and the finish callback are checked apart: a handler that says false
                // makes the drop answer false, yet the drag is still finished once. A drop refused
                // by the controller itself must not finish it.
                EXPECT_EQ(controller->drop({ step.x, step.y }, [&] { ++finishes; }), step.answer);
                break;
            }
        }
        // Some scenarios end on a drop, so a leave still queued would go unnoticed without this
        // last turn of the loop.
        run_idle();
        EXPECT_EQ(recorder->events, c.events);
        EXPECT_EQ(finishes, c.finishes);
    }
}

TEST(DragDropController, PendingLeaveKeepsTheControllerAlive)
{
    auto recorder = std::make_shared<Recorder>();
    auto controller = DragDropController::create([recorder](DragEvent const& event) { return (*recorder)(event); });
    controller->data_received(s_uri_list_target_info, { "/x" });
    controller->leave();
    std::weak_ptr<DragDropController> weak = controller;
    // From here only the queued idle call can hold the controller. It must own a reference until
    // it has sent the leave, and give it up afterwards, or the second check on the weak pointer
    // fails.
    controller.reset();
    EXPECT_FALSE(weak.expired());
    run_idle();
    EXPECT_TRUE(weak.expired());
    ASSERT_EQ(recorder->events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<DragLeave>(recorder->events[1]));
}
