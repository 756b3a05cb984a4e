/*
 * Tests how the application state holds the current API client and the background tasks tied to
 * it. Replacing the client hands back the previous one, if there was one, and aborts the tasks
 * registered since the last replacement. The fixture supplies a runtime and watcher tasks that
 * signal their end through a promise, so a test can wait for an abort that completes on another
 * thread. Copies of a client share one core, and comparing core addresses tells whether two values
 * are the same client.
 */
#include "src/state/app_state.h"

#include "runtime/runtime.h"
#include "runtime/time.h"

#include <future>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tovix::AppState;
using tovix::api::ApiClient;

ApiClient new_client(tovix::RuntimeHandle runtime)
{
    return tovix::api::api_client_new(std::move(runtime), tovix::api::default_device_info(), std::nullopt).value();
}

// Compares identity and not content: two clients built from the same default device facts still
// have different cores.
bool same_client(ApiClient const& a, ApiClient const& b) { return &a.core() == &b.core(); }

// A watcher stand-in that waits until it is aborted and reports its end.
struct Watcher {
    std::shared_ptr<std::promise<void>> ended { std::make_shared<std::promise<void>>() };
    // A shared future can be waited on repeatedly and through const methods, which has_ended() and
    // ends() rely on.
    std::shared_future<void> done { ended->get_future().share() };

    // A zero wait polls the state without blocking.
    bool has_ended() const { return done.wait_for(0s) == std::future_status::ready; }
    // Aborting only flags the task; its end follows on a worker.
    bool ends() const { return done.wait_for(10s) == std::future_status::ready; }
};

class AppStateTest : public testing::Test {
protected:
    Watcher start_watcher(AppState& state)
    {
        Watcher watcher;
        auto runtime = m_runtime->handle();
        // Signals from its destructor, so the promise is fulfilled when the coroutine is torn down
        // by an abort, where code after the co_await would not run.
        struct Guard {
            std::shared_ptr<std::promise<void>> ended;
            ~Guard() { ended->set_value(); }
        };
        // The sleep of one hour is far longer than the ten seconds ends() waits, so an end seen in
        // that time comes from the abort and not from the sleep running out.
        state.register_task(runtime.spawn([runtime, ended = watcher.ended]() -> tovix::Task<void> {
            Guard guard { ended };
            (void)co_await tovix::sleep_for(runtime.clock(), 1h);
        }));
        return watcher;
    }

    std::unique_ptr<tovix::Runtime> m_runtime { tovix::Runtime::create({ .workers = 2 }).value() };
};

TEST_F(AppStateTest, HasNoClientUntilOneIsInstalled)
{
    AppState state;
    auto client = state.client();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().to_json().dump(), R"({"kind":"NotInitialized"})");
    EXPECT_EQ(client.error().display(), "ApiClient not initialized");
    EXPECT_TRUE(state.app_active());
    EXPECT_EQ(state.api_locale(), std::nullopt);
}

TEST_F(AppStateTest, EachReplacementAbortsExactlyTheTasksRegisteredSinceTheLastOne)
{
    AppState state;
    // Registered before there is a client, to show that the first installation aborts such tasks
    // too.
    auto early = start_watcher(state);
    auto first = new_client(m_runtime->handle());
    EXPECT_EQ(state.replace_client(first), std::nullopt);
    EXPECT_TRUE(early.ends());
    // The list is already empty after the replacement, so aborted tasks are not kept for the next
    // one.
    EXPECT_EQ(state.client_task_count(), 0u);

    auto between = start_watcher(state);
    auto second = new_client(m_runtime->handle());
    auto previous = state.replace_client(second);
    ASSERT_TRUE(previous);
    EXPECT_TRUE(same_client(*previous, first));
    EXPECT_TRUE(between.ends());

    auto current = start_watcher(state);
    // Guards against a replacement that also aborts tasks registered after it.
    EXPECT_FALSE(current.has_ended());
    EXPECT_EQ(state.client_task_count(), 1u);
    state.replace_client(new_client(m_runtime->handle()));
    EXPECT_TRUE(current.ends());
}

TEST_F(AppStateTest, ACopyTakenBeforeAReplacementKeepsWorking)
{
    AppState state;
    state.replace_client(new_client(m_runtime->handle()));
    // Taken before the replacement, so it refers to the first client's core and not to whichever
    // client is current.
    auto old_copy = state.client().value();
    auto device = old_copy.device_info();
    state.replace_client(new_client(m_runtime->handle()));
    EXPECT_FALSE(same_client(state.client().value(), old_copy));
    // The old client's shared state is still alive through the copy.
    EXPECT_EQ(old_copy.device_info(), device);
}

}
