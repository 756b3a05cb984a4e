/*
 * Follows a Date header to a signing time: the text is parsed to Unix seconds, compared with the
 * local clock to give an offset in milliseconds, and that offset corrects the timestamp of a
 * signature. A second test separates timeouts by how long the request had run.
 */
#include "tovix-api/src/request/clock.h"
#include "tovix-api/src/request/prepared_request.h"

#include <gtest/gtest.h>

using namespace tovix::api;

TEST(Clock, HttpDatesInTheThreeFormsAndTheOffsetTheyGive)
{
    // The refused rows each break one rule: a date before 1970, a wrong weekday, a one-digit day,
    // another zone name, a trailing space, a day that does not exist.
    std::pair<char const*, std::optional<int64_t>> const dates[] = {
        { "Sun, 06 Nov 1994 08:49:37 GMT", 784111777 },
        { "Sunday, 06-Nov-94 08:49:37 GMT", 784111777 },
        { "Sun Nov  6 08:49:37 1994", 784111777 },
        { "Thu, 01 Jan 1970 00:00:00 GMT", 0 },
        { "Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt },
        { "Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt },
        { "Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt },
        { "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt },
        { "Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt },
        { "Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt },
        { "yesterday", std::nullopt },
    };
    for (auto const& [text, seconds] : dates)
        EXPECT_EQ(parse_http_date(text), seconds) << text;

    int64_t local = 784111780000; // 08:49:40.000
    EXPECT_EQ(clock_offset_from_date("Sun, 06 Nov 1994 08:49:37 GMT", local), -3000);
    EXPECT_EQ(clock_offset_from_date("Sun, 06 Nov 1994 08:49:37 GMT\x7f", local), std::nullopt);
    // A negative local time counts as 0, so the offset is the full date and not 5 ms more.
    EXPECT_EQ(clock_offset_from_date("Sun, 06 Nov 1994 08:49:37 GMT", -5), 784111777000);

    // 1000 - 3000 would be negative; the unsigned result stops at 0.
    EXPECT_EQ(signing_timestamp(1000, -3000), 0u);
    EXPECT_EQ(signing_timestamp(-1, 0), 0u);
    EXPECT_EQ(signing_timestamp(5000, -3000), 2000u);
}

TEST(Clock, TimeOutsAtTheRequestLimitMeanTheTransferWasTooSlow)
{
    using namespace std::chrono;
    TransportFailure before_head { TransportFailure::Class::TimeoutBeforeHead, "t" };
    EXPECT_EQ(exchange_error(before_head, milliseconds(34900), seconds(35)), ApiError::timeout(StallKind::NoResponse));
    EXPECT_EQ(exchange_error(before_head, seconds(35), seconds(35)), ApiError::timeout(StallKind::TransferTooSlow));
    EXPECT_EQ(exchange_error({ TransportFailure::Class::Other, "x" }, seconds(99), seconds(35)), ApiError::http("x"));
}
