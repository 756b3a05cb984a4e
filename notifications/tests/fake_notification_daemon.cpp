// The fake notification service as a program of its own, for the end-to-end
// lane: owns org.freedesktop.Notifications on the session bus it is started
// on and prints every Notify call as one line of JSON. Ends when its input
// closes.

#include "fake_notification_server.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <thread>
#include <unistd.h>

int main()
{
    FakeNotificationServer server;
    std::puts(R"({"ready":true})");
    std::fflush(stdout);
    size_t printed = 0;
    for (;;) {
        auto calls = server.notify_calls();
        for (; printed < calls.size(); ++printed) {
            auto const& call = calls[printed];
            nlohmann::json line = { { "app_name", call.app_name }, { "app_icon", call.app_icon }, { "summary", call.summary },
                { "body", call.body }, { "hints", call.hints } };
            std::puts(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        }
        std::fflush(stdout);
        pollfd input { .fd = STDIN_FILENO, .events = POLLIN, .revents = 0 };
        if (poll(&input, 1, 100) > 0) {
            char byte;
            if (read(STDIN_FILENO, &byte, 1) <= 0)
                return 0;
        }
    }
}
