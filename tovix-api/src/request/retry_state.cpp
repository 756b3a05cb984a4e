/*
 * Decides what the send loop does with an answer, from its status, its body and two flags that
 * remember used retries. after_answer judges it first; if the 401 step leads to no resend, the
 * loop passes the same answer to after_kept_answer.
 */
#include "tovix-api/src/request/retry_state.h"

#include "tovix-api/src/signing/request_signer.h"

namespace tovix::api {

RetryState::Step RetryState::after_answer(uint16_t status, std::string_view body)
{
    if (status == 401 && !m_refreshed_after_401) {
        m_refreshed_after_401 = true;
        return Step::UnauthorizedStep;
    }
    return after_kept_answer(status, body);
}

RetryState::Step RetryState::after_kept_answer(uint16_t status, std::string_view body)
{
    if (!m_signed || (status >= 200 && status <= 299))
        return Step::Finish;
    switch (classify_signature_rejection(body)) {
    case SignatureRejection::Resign:
        // A second demand for a new signature ends the loop, so the caller gets that answer.
        if (m_resigned)
            return Step::Finish;
        m_resigned = true;
        return Step::Resign;
    case SignatureRejection::KeyRejected:
        return Step::ForgetKeyThenFinish;
    case SignatureRejection::Other:
        break;
    }
    return Step::Finish;
}

UnauthorizedPlan plan_after_unauthorized(bool signed_in, std::optional<std::string> const& current_token, std::string_view sent_token)
{
    if (!signed_in)
        return UnauthorizedPlan::KeepAnswer;
    if (!current_token || *current_token != sent_token)
        return UnauthorizedPlan::ResendWithCurrentToken;
    return UnauthorizedPlan::Refresh;
}

}
