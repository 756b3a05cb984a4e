/*
 * Checks how errors from the API layer turn into the application's error type, by comparing the
 * exact JSON text that results. One table pairs an input error with its expected text, and a
 * single loop converts and compares. Timeouts, invalid requests and oversized media share the
 * "Http" kind, so what tells them apart is the message text.
 */
#include "src/state/app_error_from_api.h"

#include <gtest/gtest.h>

namespace {

using tovix::api::ApiError;

TEST(AppErrorFromApi, MapsEveryClientError)
{
    // The empty optionals show that absent fields come out as null instead of being dropped, while
    // profile_id covers a field that is present.
    tovix::api::BanNotice underage { .kind = tovix::api::BanKind::Underage, .message = "too young", .reason = std::nullopt, .sub_reason = std::nullopt, .automated = std::nullopt, .profile_id = "42" };
    struct Case {
        ApiError error;
        std::string json;
    };
    // Texts are compared as dumped strings, so key order counts: "automated" comes before "kind",
    // in alphabetical order.
    std::vector<Case> const cases = {
        { ApiError::http("reset"), R"({"kind":"Http","message":"reset"})" },
        { ApiError::connect("refused"), R"({"kind":"Connect","message":"refused"})" },
        { ApiError::auth("no key"), R"({"kind":"Auth","message":"no key"})" },
        { ApiError::timeout(tovix::api::StallKind::NoResponse), R"({"kind":"Http","message":"timed out: )" + std::string(tovix::api::stall_kind_text(tovix::api::StallKind::NoResponse)) + R"("})" },
        { ApiError::api("validation_failed", "Invalid birthday", 400), R"({"kind":"Api","message":{"code":"validation_failed","message":"Invalid birthday","status":400}})" },
        { ApiError::unauthorized("token_expired", "expired"), R"({"kind":"Unauthorized","message":{"code":"token_expired","message":"expired"}})" },
        { ApiError::banned(underage), R"({"kind":"Banned","message":{"automated":null,"kind":"underage","message":"too young","profileId":"42","reason":null,"subReason":null}})" },
        { ApiError::rate_limited(), R"({"kind":"RateLimited"})" },
        { ApiError::blocked(tovix::api::BlockerKind::Cloudflare), R"({"kind":"RequestBlocked"})" },
        { ApiError::blocked(tovix::api::BlockerKind::NetworkEdge), R"({"kind":"NetworkBlocked"})" },
        { ApiError::invalid_request("bad"), R"({"kind":"Http","message":"invalid request: bad"})" },
        { ApiError::session_cleared(), R"({"kind":"SessionCleared"})" },
        { ApiError::media_too_large(100), R"({"kind":"Http","message":"media body exceeds 100 bytes"})" },
    };
    for (auto const& c : cases) {
        // Names the row in a failure report, since the rows share one assertion.
        SCOPED_TRACE(c.error.display());
        EXPECT_EQ(tovix::app_error_from_api(c.error).to_json().dump(), c.json);
    }
    // The JSON comparison does not cover the display text, where the enum value also has to appear
    // as "underage".
    EXPECT_EQ(tovix::app_error_from_api(ApiError::banned(underage)).display(), "Banned (underage): too young");
}

}
