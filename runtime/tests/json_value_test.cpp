/*
 * Checks the JSON reader from two sides: the limits and error texts that its options select, and
 * the positions in the source text that located values and errors carry. Positions are byte
 * offsets into the parsed text, and a value's range is half-open.
 */
#include "runtime/json_value.h"

#include <gtest/gtest.h>

namespace {

using tovix::JsonReadOptions;
using tovix::JsonValue;

TEST(JsonValue, EachReaderGetsItsLimitsAndTexts)
{
    // An empty refuse_repeated_key lets repeated keys through; a callable, as in `refuse`, builds
    // the error text from the key.
    JsonReadOptions const keep { .max_depth = 3, .too_deep_text = "too deep", .refuse_repeated_key = {}, .refuse_byte_order_mark = false };
    JsonReadOptions const refuse { .max_depth = 128, .too_deep_text = "recursion limit exceeded",
        .refuse_repeated_key = [](std::string_view key) { return "twice: " + std::string(key); }, .refuse_byte_order_mark = true };

    // Repeats are kept in order for the record reader to judge.
    auto kept = MUST(JsonValue::parse(R"({"a":1,"b":{"a":2},"a":3})", keep));
    ASSERT_EQ(kept.members().size(), 3u);
    EXPECT_EQ(kept.members()[2].first, "a");
    // With repeats kept, find() answers the first one, so this is 1 and not 3.
    EXPECT_EQ(kept.find("a")->as_int(), 1);

    // In the first row the "a" inside "b" is no repeat, while the third member is. The 100000 open
    // brackets must fail at depth 128 with the limit's text, not as an unfinished document, so the
    // limit has to act while parsing goes on.
    struct Case {
        std::string text;
        JsonReadOptions const* options;
        std::string error;
    } const cases[] = {
        { R"({"a":1,"b":{"a":2},"a":3})", &refuse, "twice: a" },
        { R"([{"x":1,"x":1}])", &refuse, "twice: x" },
        { "[[[[1]]]]", &keep, "too deep" },
        { std::string(100000, '['), &refuse, "recursion limit exceeded" },
        { "\xEF\xBB\xBF{}", &refuse, "unexpected byte order mark" },
    };
    for (auto const& c : cases) {
        auto parsed = JsonValue::parse(c.text, *c.options);
        ASSERT_FALSE(parsed) << c.text.substr(0, 40);
        EXPECT_EQ(parsed.error().message(), c.error);
    }
    // Three levels are allowed with max_depth 3; the row "[[[[1]]]]" above has a fourth and fails.
    EXPECT_TRUE(JsonValue::parse("[[[1]]]", keep)) << "at most max_depth levels";
    EXPECT_TRUE(JsonValue::parse(R"({"a":{"b":1},"b":{"b":2}})", refuse)) << "keys repeat only within one object";
    // Syntax errors keep the parser's own description.
    EXPECT_FALSE(JsonValue::parse("{} x", keep));

    // Trees come out as nlohmann parses them: non-negative integers unsigned.
    auto tree = MUST(JsonValue::parse(R"({"n":5,"m":-5,"big":18446744073709551615})", keep)).to_json();
    EXPECT_TRUE(tree["n"].is_number_unsigned());
    EXPECT_TRUE(tree["m"].is_number_integer() && !tree["m"].is_number_unsigned());
    // This number is the largest 64-bit unsigned value; a signed integer or a double could not
    // hold it exactly.
    EXPECT_EQ(tree["big"].get<std::uint64_t>(), UINT64_MAX);
}

}

namespace {

// Readers that report where a record went wrong need each value's place in
// the text, and where reading stopped when the text is not JSON.
TEST(JsonValue, ValuesKnowWhereTheyStood)
{
    JsonReadOptions const options { .max_depth = 128, .too_deep_text = "too deep", .refuse_repeated_key = {}, .refuse_byte_order_mark = false };
    std::string_view const text = R"( {"a" : [1, "x" ,true], "b":-2.5e1,"c":{}} )";
    auto parsed = JsonValue::parse_located(text, options);
    ASSERT_TRUE(parsed);
    auto written = [&](JsonValue const& value) { return text.substr(value.source_begin(), value.source_end() - value.source_begin()); };
    // The object's range leaves out the single space at each end of the text.
    EXPECT_EQ(written(*parsed), text.substr(1, text.size() - 2));
    auto const& a = parsed->members()[0].second;
    EXPECT_EQ(written(a), R"([1, "x" ,true])");
    EXPECT_EQ(written(a.items()[0]), "1");
    EXPECT_EQ(written(a.items()[1]), R"("x")");
    EXPECT_EQ(written(a.items()[2]), "true");
    EXPECT_EQ(written(parsed->members()[1].second), "-2.5e1");
    EXPECT_EQ(written(parsed->members()[2].second), "{}");
    // key_end(1) lies just past the closing quote of the second key, before the colon.
    EXPECT_EQ(text.substr(0, parsed->key_end(1)), R"( {"a" : [1, "x" ,true], "b")");
    EXPECT_EQ(JsonValue::parse_located("42", options)->source_end(), 2u);

    using Kind = tovix::JsonSyntaxError::Kind;
    struct Case {
        std::string_view text;
        Kind kind;
        std::size_t offset;
    };
    // At the end of input the offset is the text's length, 4 for "[1, ". For trailing text and the
    // doubled comma it is one past the offending character: in "1 2" the 2 stands at index 2 and
    // is reported as 3. The invalid byte at index 2 is reported as 4, past the quote that follows
    // it.
    Case const cases[] = {
        { "", Kind::EndOfInput, 0 },
        { "[1, ", Kind::EndOfInput, 4 },
        { R"({"a":"b)", Kind::EndOfInput, 7 },
        { "[1] \n x", Kind::TrailingText, 7 },
        { "1 2", Kind::TrailingText, 3 },
        { "[\"\xff\", 1]", Kind::InvalidUtf8, 4 },
        { "[1,,2]", Kind::Other, 4 },
    };
    for (auto const& c : cases) {
        auto failed = JsonValue::parse_located(c.text, options);
        ASSERT_FALSE(failed) << c.text;
        EXPECT_EQ(failed.error().kind, c.kind) << c.text;
        EXPECT_EQ(failed.error().offset, c.offset) << c.text;
    }
    JsonReadOptions const shallow { .max_depth = 3, .too_deep_text = "too deep", .refuse_repeated_key = {}, .refuse_byte_order_mark = false };
    auto deep = JsonValue::parse_located("[[[[]]]]", shallow);
    ASSERT_FALSE(deep);
    // A broken limit has its own kind, so callers can tell it from a syntax error, and the message
    // is the text from the options.
    EXPECT_EQ(deep.error().kind, Kind::Refused);
    EXPECT_EQ(deep.error().message, "too deep");
}

}
