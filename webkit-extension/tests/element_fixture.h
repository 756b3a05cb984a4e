#pragma once

// The element under test in a GstHarness, a bus of its own for the errors it
// posts, and the default main context running on a helper thread in place of
// the web process's main thread.

#include "fake_main_program.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace qvmedia_test {

// Runs the default main context on a helper thread for the whole process.
class MainContextEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
};

struct PostedError {
    GQuark domain = 0;
    int code = 0;
    std::string message;
    std::string debug;
};

struct Drained {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> offsets; // GST_BUFFER_OFFSET of each buffer
    std::vector<std::size_t> sizes;
    bool eos = false;
    std::optional<PostedError> error;
};

inline constexpr char const* s_test_uri = "qvmedia://localhost/vaHR0cHM6Ly9tZWRpYS5leGFtcGxlL2NsaXAud2VibQ";

class Source {
public:
    explicit Source(char const* uri = s_test_uri);
    ~Source();
    Source(Source const&) = delete;
    Source& operator=(Source const&) = delete;

    GstElement* element() const { return m_element; }
    GstHarness* harness() const { return m_harness; }

    // Sets the element playing; answers the state change's result.
    GstStateChangeReturn play();
    // Buffers and events until EOS, an error on the bus, or the limit.
    Drained drain(std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::optional<PostedError> wait_for_error(std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::optional<PostedError> pending_error();
    std::optional<std::uint64_t> size();

private:
    GstElement* m_element = nullptr;
    GstHarness* m_harness = nullptr;
    GstBus* m_bus = nullptr;
};

}
