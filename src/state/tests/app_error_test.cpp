/*
 * Pins the two outward forms of the application's errors: the JSON text and the one-line display
 * text. A table holds an error with both expected strings, and a loop compares them exactly, so a
 * changed key, key order or wording fails the test. A separate test covers the ban event payload,
 * whose keys follow a different order from the JSON of the error itself.
 */
#include "src/state/app_error.h"

#include <gtest/gtest.h>

namespace {

using tovix::AppError;
using Kind = AppError::Kind;

// One table row: an error and the two exact texts it must produce.
struct Case {
    AppError error;
    std::string json;
    std::string display;
};

// Builds a ban with a mix of present and absent optional fields, so both the value and the null
// form show up in the expected texts. Only the automated flag varies between callers.
AppError ban(bool automated)
{
    return AppError::banned({ .kind = "profile",
        .message = "Account is banned",
        .reason = std::nullopt,
        .sub_reason = "DRUG_SALES",
        .automated = automated,
        .profile_id = std::nullopt });
}

TEST(AppError, SerialisesAndDisplaysEveryKind)
{
    // Keys are expected in alphabetical order whatever the order of the initialisers: the Api row
    // passes status, code, message and expects code, message, status. Kinds made with plain()
    // carry no "message" key at all. The two MediaRejected rows differ in the detail: when absent
    // it is null in the JSON and the display text stops after the reason, and when present it
    // follows after a colon, as in "too_large: max 10 MB".
    std::vector<Case> const cases = {
        { AppError::http("boom"), R"({"kind":"Http","message":"boom"})", "HTTP error: boom" },
        { AppError::connect("refused"), R"({"kind":"Connect","message":"refused"})", "Could not connect: refused" },
        { AppError::auth("x"), R"({"kind":"Auth","message":"x"})", "Auth error: x" },
        { AppError::plain(Kind::NotSignedIn), R"({"kind":"NotSignedIn"})", "Not signed in" },
        { AppError::plain(Kind::SessionStale), R"({"kind":"SessionStale"})", "Could not refresh the session" },
        { AppError::api({ 400, "validation_failed", "Invalid birthday" }),
            R"({"kind":"Api","message":{"code":"validation_failed","message":"Invalid birthday","status":400}})",
            "API error 400 validation_failed: Invalid birthday" },
        { AppError::media_rejected({ 415, "unsupported", std::nullopt }),
            R"({"kind":"MediaRejected","message":{"detail":null,"reason":"unsupported","status":415}})",
            "Media rejected (415): unsupported" },
        { AppError::media_rejected({ 413, "too_large", "max 10 MB" }),
            R"({"kind":"MediaRejected","message":{"detail":"max 10 MB","reason":"too_large","status":413}})",
            "Media rejected (413): too_large: max 10 MB" },
        { AppError::media("bad_frame"), R"({"kind":"Media","message":"bad_frame"})", "Media error: bad_frame" },
        { AppError::unauthorized({ "token_expired", "expired" }),
            R"({"kind":"Unauthorized","message":{"code":"token_expired","message":"expired"}})",
            "Unauthorized (token_expired): expired" },
        { ban(true),
            R"({"kind":"Banned","message":{"automated":true,"kind":"profile","message":"Account is banned","profileId":null,"reason":null,"subReason":"DRUG_SALES"}})",
            "Banned (profile): Account is banned" },
        { AppError::plain(Kind::RateLimited), R"({"kind":"RateLimited"})", "Rate limited" },
        { AppError::plain(Kind::RequestBlocked), R"({"kind":"RequestBlocked"})", "Request blocked by Cloudflare" },
        { AppError::plain(Kind::NetworkBlocked), R"({"kind":"NetworkBlocked"})", "Request blocked before it reached the server" },
        { AppError::plain(Kind::SessionCleared), R"({"kind":"SessionCleared"})", "Signed out while the request was in flight" },
        { AppError::plain(Kind::NotInitialized), R"({"kind":"NotInitialized"})", "ApiClient not initialized" },
        { AppError::backup("disk full"), R"({"kind":"Backup","message":"disk full"})", "Backup error: disk full" },
        { AppError::plain(Kind::TokenExpired), R"({"kind":"TokenExpired"})", "Session token expired" },
        { AppError::plain(Kind::SignUpLimitReached), R"({"kind":"SignUpLimitReached"})", "Sign-up limit reached" },
    };
    for (auto const& c : cases) {
        // The expected JSON starts with the kind, so it identifies the failing row.
        SCOPED_TRACE(c.json);
        EXPECT_EQ(c.error.to_json().dump(), c.json);
        EXPECT_EQ(c.error.display(), c.display);
    }
}

// The event payload is compared as text because its order is the point: "kind" comes first and
// "profileId" last, while the Banned row above starts with "automated".
TEST(AppError, BanEventPayloadKeepsDeclarationOrder)
{
    // Passing false here checks that a set but false flag is written as false and not as null.
    EXPECT_EQ(ban(false).ban_info()->to_event_json(),
        R"({"kind":"profile","message":"Account is banned","reason":null,"subReason":"DRUG_SALES","automated":false,"profileId":null})");
}

}
