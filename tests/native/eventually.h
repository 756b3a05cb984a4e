#pragma once

// For work that runs on threads of its own, where a test has no event to
// wait on: polls until the condition holds. The bound only turns a fault into
// a failure instead of a hang, so it is generous; on a loaded two-core
// machine a tight one fails tests that are right.

#include <chrono>
#include <thread>

namespace tovix::test_support {

template<typename Condition>
bool eventually(Condition&& done, std::chrono::milliseconds bound = std::chrono::seconds(60))
{
    auto const give_up = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= give_up)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}
