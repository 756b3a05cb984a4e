/*
 * Runs percent_decode over a table of whole, broken and borderline escapes, then checks both ways
 * of reading a plus sign.
 */
#include "runtime/percent_decoding.h"

#include <gtest/gtest.h>

namespace tovix {
namespace {

TEST(PercentDecoding, EscapesBecomeBytesAndBrokenOnesStay)
{
    struct Case {
        std::string_view text;
        std::string decoded;
    };
    // The length 3 keeps the NUL inside the expected string. In "%%41" the first percent sign
    // stays, as "%4" is not two hex digits, and "%41" then gives "A".
    Case const cases[] = {
        { "/d%6Fcs", "/docs" },
        { "%4a%4A", "JJ" },
        { "%2Fapp.js", "/app.js" },
        { "a%ffb", "a\xff" "b" },
        { "a%00b", std::string("a\0b", 3) },
        { "%%41", "%A" },
        { "bad%zzescape%2", "bad%zzescape%2" },
        { "%", "%" },
        { "%4", "%4" },
        { "end%41", "endA" },
        { "a+b", "a+b" },
        { "", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
}

TEST(PercentDecoding, FormFieldsTakePlusForSpace)
{
    EXPECT_EQ(percent_decode("a+b%2Bc", PlusSign::Space), "a b+c");
    EXPECT_EQ(percent_decode("state=x+y", PlusSign::Literal), "state=x+y");
}

}
}
