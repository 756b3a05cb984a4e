#pragma once

// The one-shot HTTP listener on the loopback address that the browser
// returns to at the end of a provider sign-in.

#include "runtime/result.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "src/signin/redirect_request.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace tovix::signin {

class RedirectListener {
public:
    // Binds 127.0.0.1 on a port the system picks.
    [[nodiscard]] static Result<std::unique_ptr<RedirectListener>> open(RuntimeHandle runtime);
    ~RedirectListener();

    std::uint16_t port() const { return m_port; }

    // Serves one connection at a time until a valid return has been
    // answered, and gives its callback. Unusable requests get the 404 answer.
    Task<SignInCallback> wait_for_return();

private:
    struct Socket;
    RedirectListener(RuntimeHandle runtime, std::unique_ptr<Socket> socket, std::uint16_t port);

    RuntimeHandle m_runtime;
    std::unique_ptr<Socket> m_socket;
    std::uint16_t m_port;
};

// How long the browser has to come back, and each connection to send its head.
inline constexpr auto s_sign_in_return_limit = std::chrono::seconds(600);
inline constexpr auto s_request_head_limit = std::chrono::seconds(5);
// After a failed accept (out of file descriptors, say): the error may
// persist, and retrying at once would keep a worker busy until the limit.
inline constexpr auto s_accept_retry_pause = std::chrono::milliseconds(250);

// Waits up to the return limit for the browser and hands its callback to
// `on_return`; the listener closes when the task ends, whichever way.
Task<void> google_redirect_task(std::unique_ptr<RedirectListener> listener, RuntimeHandle runtime, std::function<void(SignInCallback)> on_return);

}
