/*
 * Checks what is kept about failed media fetches: a store of bounded size keyed by string, and the
 * reports built from an HTTP status or an upstream error. Both builders take the URL and the
 * current time, from which come the host and whether a signed URL had run out. Reports are
 * compared as exact JSON text, so field order and nulls count too.
 */
#include "src/media_proxy/failures.h"

#include <gtest/gtest.h>

using namespace tovix::media;
using tovix::api::ApiError;
using tovix::api::StallKind;

TEST(FailureStore, KeepsTheNewest64PerKey)
{
    // Keys k0 to k64 make 65 records, one over the limit, so the oldest, k0, falls out and 64
    // stay.
    FailureStore store;
    for (int i = 0; i < 65; ++i)
        store.record("k" + std::to_string(i), MediaFailureReport {});
    EXPECT_FALSE(store.find("k0"));
    EXPECT_TRUE(store.find("k1"));
    EXPECT_EQ(store.size(), 64u);

    FailureStore moved;
    moved.record("A", MediaFailureReport {});
    for (int i = 1; i <= 63; ++i)
        moved.record("k" + std::to_string(i), MediaFailureReport {});
    // Recording a key again replaces its report and makes it the newest. The store is full here
    // with A and k1 to k63, so "extra" pushes out k1 and not A, although A was inserted first.
    moved.record("A", failure_from_status(404, "https://h/a", 0));
    moved.record("extra", MediaFailureReport {});
    EXPECT_EQ(moved.find("A")->status, 404);
    EXPECT_FALSE(moved.find("k1"));
    moved.forget("A");
    EXPECT_FALSE(moved.find("A"));
}

TEST(FailureRecords, SignedUrlExpiry)
{
    EXPECT_EQ(signed_url_expiry("https://h/p?a=1&Expires=+123&Signature=s"), 123u);
    // Only the query counts, the first Expires decides even when it is unreadable, and a number
    // too large for 64 bits gives no expiry.
    for (char const* none : { "https://h/p?Expires=-1", "https://h/p?Expires=", "https://h/p?Expires=12a", "https://h/p?Expires=99999999999999999999",
             "https://h/Expires=5/p", "https://h/p?Expires=x&Expires=5", "https://h/p" })
        EXPECT_EQ(signed_url_expiry(none), std::nullopt) << none;
    // The expiry second itself already counts as expired: 100 at time 100 is, 101 is not.
    EXPECT_TRUE(failure_from_status(404, "https://h/p?Expires=100", 100).signature_expired);
    EXPECT_FALSE(failure_from_status(404, "https://h/p?Expires=101", 100).signature_expired);
}

TEST(FailureRecords, KindsAndJson)
{
    // Only timeouts fill in a phase, and the message text inside an error never reaches the JSON.
    struct Case {
        UpstreamError error;
        char const* json;
    } cases[] = {
        { NotReady {}, R"({"kind":"notReady","status":null,"phase":null,"host":"h:1","signatureExpired":false})" },
        { TooLarge {}, R"({"kind":"tooLarge","status":null,"phase":null,"host":"h:1","signatureExpired":false})" },
        { ApiError::connect("refused"), R"({"kind":"connect","status":null,"phase":null,"host":"h:1","signatureExpired":false})" },
        { ApiError::timeout(StallKind::NoResponse), R"({"kind":"timeout","status":null,"phase":"headers","host":"h:1","signatureExpired":false})" },
        { ApiError::timeout(StallKind::TransferTooSlow), R"({"kind":"timeout","status":null,"phase":"unfinished","host":"h:1","signatureExpired":false})" },
        { ApiError::invalid_request("not allowed"), R"({"kind":"refused","status":null,"phase":null,"host":"h:1","signatureExpired":false})" },
        { ApiError::http("reset"), R"({"kind":"transport","status":null,"phase":null,"host":"h:1","signatureExpired":false})" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(to_json(failure_from_error(c.error, "https://h:1/p", 0)).dump(), c.json);
    EXPECT_EQ(to_json(failure_from_status(404, "https://h:1/p", 0)).dump(),
        R"({"kind":"status","status":404,"phase":null,"host":"h:1","signatureExpired":false})");
}
