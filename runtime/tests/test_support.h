#pragma once

#include "runtime/runtime.h"
#include "runtime/virtual_clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace tovix::testing {

// A runtime on a virtual clock, for the primitive tests.
class RuntimeFixture : public ::testing::Test {
protected:
    void SetUp() override { m_runtime = MUST(Runtime::create({ .workers = 4, .clock = &m_clock })); }

    RuntimeHandle rt() const { return m_runtime->handle(); }

    VirtualClock m_clock;
    std::unique_ptr<Runtime> m_runtime;
};

// Spins until `ready()` holds: used to wait until tasks have queued on a
// primitive. No timing involved; a broken primitive shows as a hang that the
// test runner's time-out reports.
template<typename F>
void wait_until(F ready)
{
    while (!ready())
        std::this_thread::yield();
}

}
