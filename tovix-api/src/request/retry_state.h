#pragma once

// The decisions of one authenticated send loop: after which answers to
// refresh, re-sign, forget the device key or stop. Each kind of retry happens
// at most once, so a request goes out at most three times.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::api {

class RetryState {
public:
    enum class Step : uint8_t {
        // Run the 401 step: refresh (or pick up another task's refresh) and resend, or keep the answer.
        UnauthorizedStep,
        // Resend with a new signature.
        Resign,
        // Forget the device key, then return the answer.
        ForgetKeyThenFinish,
        Finish,
    };

    explicit RetryState(bool signed_body)
        : m_signed(signed_body)
    {
    }

    Step after_answer(uint16_t status, std::string_view body);
    // The 401 step kept its answer: judge it like any other.
    Step after_kept_answer(uint16_t status, std::string_view body);

private:
    bool m_signed;
    bool m_refreshed_after_401 { false };
    bool m_resigned { false };
};

// What the 401 step does once it holds the refresh lock.
enum class UnauthorizedPlan : uint8_t {
    // Signed out meanwhile: the 401 is the answer.
    KeepAnswer,
    // Another task already renewed the token, or the session lost its token
    // (the resend's freshness check renews it): resend.
    ResendWithCurrentToken,
    // The token the request used is still current: renew it.
    Refresh,
};

UnauthorizedPlan plan_after_unauthorized(bool signed_in, std::optional<std::string> const& current_token, std::string_view sent_token);

}
