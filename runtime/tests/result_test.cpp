/*
 * Exercises Result through a digit parser that fails on other characters and a sum that hands the
 * parser's error on through TRY.
 */
#include "runtime/result.h"

#include <gtest/gtest.h>

namespace {

using tovix::Error;
using tovix::Result;

Result<int> parse_digit(char c)
{
    if (c < '0' || c > '9')
        return tovix::fail(Error::invalid_argument("not a digit"));
    return c - '0';
}

Result<int> sum_digits(char a, char b)
{
    int x = TRY(parse_digit(a));
    int y = TRY(parse_digit(b));
    return x + y;
}

TEST(Result, TryPropagatesTheFirstError)
{
    EXPECT_EQ(sum_digits('3', '4'), 7);
    auto bad = sum_digits('3', 'x');
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code(), Error::Code::InvalidArgument);
    EXPECT_EQ(bad.error().message(), "not a digit");
}

TEST(Result, MustAbortsWithTheMessage)
{
    EXPECT_EQ(MUST(parse_digit('9')), 9);
    // The death test runs the abort in a child process, so the remaining tests still run.
    EXPECT_DEATH((void)MUST(parse_digit('z')), "not a digit");
}

}
