/*
 * Checks the readers and writers of notification records. JSON text goes through parse_page_json
 * and then into NotificationData::read, read_schedule or read_list, and the tests compare the
 * resulting fields or the error text; the last test goes the other way, from filled records to
 * dumped JSON. The helpers json and read_data unwrap the parse step with MUST, so a refusal seen
 * through them comes from the record reader, not the parser. Apart from the date errors, messages
 * are compared whole, so rewording one in a reader breaks a test here.
 */
#include <gtest/gtest.h>

#include "notifications/notification_records.h"

using namespace tovix::notifications;

namespace {

JsonValue json(std::string_view text)
{
    return MUST(parse_page_json(text));
}

tovix::Result<NotificationData> read_data(std::string_view text)
{
    // Only the parse is unwrapped; the read result goes back as it is, so callers can look at its
    // error.
    return NotificationData::read(json(text));
}

}

TEST(NotificationData, EmptyObjectGivesDefaultsAndARandomId)
{
    auto first = MUST(read_data("{}"));
    EXPECT_FALSE(first.title.has_value());
    EXPECT_FALSE(first.body.has_value());
    EXPECT_FALSE(first.schedule.has_value());
    EXPECT_FALSE(first.group_summary || first.ongoing || first.auto_cancel || first.silent);
    EXPECT_TRUE(first.inbox_lines.empty() && first.attachments.empty() && first.extra.empty());
    // Two reads with overwhelming likelihood draw different ids, negative ones included.
    bool saw_negative = false;
    bool saw_other = false;
    // With an even chance for the sign, 64 draws are all non-negative only once in 2^64 runs, so a
    // false failure is negligible.
    for (int i = 0; i < 64; ++i) {
        auto next = MUST(read_data("{}"));
        saw_negative |= next.id < 0;
        saw_other |= next.id != first.id;
    }
    EXPECT_TRUE(saw_negative);
    EXPECT_TRUE(saw_other);
}

TEST(NotificationData, NullAbsentAndEmptyTexts)
{
    EXPECT_FALSE(MUST(read_data(R"({"title":null})")).title.has_value());
    // Unlike null, an empty string stays a present value, so has_value() is true for it.
    EXPECT_EQ(MUST(read_data(R"({"title":""})")).title, std::optional<std::string>(""));
    // The lowest i32 must still fit; 2147483648, one above the highest, is refused in the next
    // test.
    EXPECT_EQ(MUST(read_data(R"({"id":-2147483648})")).id, INT32_MIN);
    // The unknown key is skipped together with its nested object instead of causing an error.
    auto full = MUST(read_data(R"({"id":7,"title":"Hi","body":"x","sound":"bell","icon":"chat",
        "inboxLines":["a"],"extra":{"k":[1,{"n":null}],"k":2},"unknown":{"ignored":true},
        "attachments":[{"id":"a","url":"HTTPS://Example.com"}],"ongoing":true})"));
    EXPECT_EQ(full.id, 7);
    EXPECT_EQ(full.sound, std::optional<std::string>("bell"));
    EXPECT_EQ(full.inbox_lines, std::vector<std::string> { "a" });
    // A map of arbitrary values keeps the last of a repeated key.
    EXPECT_EQ(full.extra.at("k"), 2);
    // ASSERT ends the test on a wrong size, because the next line indexes element 0.
    ASSERT_EQ(full.attachments.size(), 1u);
    // The URL is stored normalised: scheme and host in lower case, and a slash for the empty path.
    EXPECT_EQ(full.attachments[0].url, "https://example.com/");
    EXPECT_TRUE(full.ongoing);
}

TEST(NotificationData, AcceptedAndRefusedValues)
{
    struct Case {
        char const* json;
        char const* error; // nullptr: accepted
    };
    // Null counts as absent for sound and schedule, but groupSummary, inboxLines, attachments,
    // extra and id refuse it, although their keys may be left out. A number of the right kind but
    // out of range gives "invalid value", as 2147483648 does for an i32, while 1.5 gives "invalid
    // type". An attachment may also be a list, with id first and url second.
    Case const cases[] = {
        { R"({"sound":null,"schedule":null})", nullptr },
        { R"({"groupSummary":null})", "invalid type: null, expected a boolean" },
        { R"({"inboxLines":null})", "invalid type: null, expected a sequence" },
        { R"({"attachments":null})", "invalid type: null, expected a sequence" },
        { R"({"extra":null})", "invalid type: null, expected a map" },
        { R"({"id":null})", "invalid type: null, expected i32" },
        { R"({"id":2147483648})", "invalid value: integer `2147483648`, expected i32" },
        { R"({"id":1.5})", "invalid type: floating point `1.5`, expected i32" },
        { R"({"id":18446744073709551615})", "invalid value: integer `18446744073709551615`, expected i32" },
        { R"({"title":5})", "invalid type: integer `5`, expected a string" },
        { R"({"inboxLines":["a",1]})", "invalid type: integer `1`, expected a string" },
        { R"({"title":"a","title":"b"})", "duplicate field `title`" },
        { R"({"attachments":[{"id":"a","url":"images/a.png"}]})", "relative URL without a base" },
        { R"({"attachments":[{"id":"a","url":"https://"}]})", "invalid URL: empty host" },
        { R"({"attachments":[{"id":"a"}]})", "missing field `url`" },
        { R"({"attachments":[["a","https://example.com/x"]]})", nullptr },
        { R"("options")", "invalid type: string \"options\", expected struct NotificationData" },
    };
    for (auto const& c : cases) {
        auto result = read_data(c.json);
        if (!c.error) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a successful result.
            EXPECT_TRUE(result.has_value()) << c.json << ": " << result.error().message();
        } else {
            ASSERT_FALSE(result.has_value()) << c.json;
            EXPECT_EQ(result.error().message(), c.error) << c.json;
        }
    }
}

TEST(JsonValue, RefusesDeepNesting)
{
    // The brackets are never closed, yet the expected error is about depth, so the limit has to be
    // reported before the end of the text is.
    std::string deep(100000, '[');
    auto parsed = parse_page_json(deep);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), "JSON nested too deeply");
    // 200 closed levels must still parse, which keeps the limit from being set too low.
    EXPECT_TRUE(parse_page_json(std::string(200, '[') + std::string(200, ']')).has_value());
}

TEST(NotificationData, PositionalForm)
{
    // A list gives the fields by position, counted from 0: id at 0, title at 2, sound at 10.
    // Fifteen elements are enough, and later fields such as silent take their defaults.
    std::string fifteen = R"([5,null,"Hi","x",null,null,null,null,null,false,"bell",[],null,null,null])";
    auto data = MUST(read_data(fifteen));
    EXPECT_EQ(data.id, 5);
    EXPECT_EQ(data.title, std::optional<std::string>("Hi"));
    EXPECT_EQ(data.sound, std::optional<std::string>("bell"));
    EXPECT_FALSE(data.silent);

    // silent is the twentieth and last element, so the final true sets it.
    auto twenty = MUST(read_data(R"([5,null,"Hi","x",null,null,null,null,null,false,null,[],null,null,null,[],{},false,false,true])"));
    EXPECT_TRUE(twenty.silent);

    // One short of the fifteen that suffice; the message names the full length, 20, and not that
    // minimum.
    auto fourteen = read_data(R"([5,null,"Hi","x",null,null,null,null,null,false,null,[],null,null])");
    ASSERT_FALSE(fourteen.has_value());
    EXPECT_EQ(fourteen.error().message(), "invalid length 14, expected struct NotificationData with 20 elements");
    // An element past the twentieth is an error and is not dropped.
    auto twenty_one = read_data(R"([5,null,"Hi","x",null,null,null,null,null,false,null,[],null,null,null,[],{},false,false,true,1])");
    ASSERT_FALSE(twenty_one.has_value());
    EXPECT_EQ(twenty_one.error().message(), "invalid length 21, expected struct NotificationData with 20 elements");
}

TEST(Schedule, Variants)
{
    // allowWhileIdle is left out, so the false in the expected value is its default.
    auto every = MUST(read_schedule(json(R"({"every":{"interval":"TwoWeeks","count":3}})")));
    ASSERT_TRUE(every.has_value());
    EXPECT_EQ(std::get<ScheduleEvery>(*every), (ScheduleEvery { RepeatUnit::TwoWeeks, 3, false }));
    // Unit names are matched without regard to letter case.
    for (auto text : { "Day", "HOUR", "second" })
        EXPECT_TRUE(read_repeat_unit(JsonValue::string(text)).has_value()) << text;

    // Month 13 and hour 99 are accepted: the limit is the range of a u8, not the calendar, so
    // users of an interval can't rely on real months or hours. The table below shows 300 refused.
    auto interval = MUST(read_schedule(json(R"({"interval":{"interval":{"month":13,"hour":99},"allowWhileIdle":true}})")));
    auto const& on = std::get<ScheduleOnInterval>(*interval);
    EXPECT_EQ(on.interval.month, std::optional<uint8_t>(13));
    EXPECT_EQ(on.interval.hour, std::optional<uint8_t>(99));
    EXPECT_FALSE(on.interval.year.has_value());
    EXPECT_TRUE(on.allow_while_idle);
    // The list form holds seven elements, with null for an unset one; a list of three is refused
    // below.
    EXPECT_TRUE(read_schedule(json(R"({"interval":{"interval":[1,2,3,4,5,6,null]}})")).has_value());

    // Second 60 is accepted as a leap second. The fraction is cut to nine digits, so .123456789123
    // becomes 123456789 nanoseconds, and the offset is kept in minutes: -05:30 is -(5 * 60 + 30) =
    // -330.
    auto at = MUST(read_schedule(json(R"({"at":{"date":"2024-02-29T23:59:60.123456789123-05:30","repeating":true}})")));
    auto const& moment = std::get<ScheduleAt>(*at);
    EXPECT_EQ(moment.date, (DateTime { 2024, 2, 29, 23, 59, 60, 123456789, -330 }));
    EXPECT_TRUE(moment.repeating);
    // The compact form without separators is read too, as is a comma before the fraction.
    EXPECT_TRUE(read_schedule(json(R"({"at":{"date":"20240501T100000,5Z"}})")).has_value());

    struct Case {
        char const* json;
        char const* error;
    };
    // A schedule is an object with exactly one key, which names the variant, so two keys are
    // refused rather than the first being taken. The content of "at" can't be a list, unlike the
    // inner interval. An unknown unit is quoted in the letter case it was sent in.
    Case const refused[] = {
        { R"({"every":{"interval":"fortnight","count":1}})", "unknown every kind 'fortnight'" },
        { R"({"every":{"interval":"Fortnight","count":1}})", "unknown every kind 'Fortnight'" },
        { R"({"every":{"interval":"day","count":256}})", "invalid value: integer `256`, expected u8" },
        { R"({"every":{"interval":"day","count":-1}})", "invalid value: integer `-1`, expected u8" },
        { R"({"every":{"interval":"day"}})", "missing field `count`" },
        { R"({"every":{"interval":1,"count":1}})", "invalid type: integer `1`, expected a string" },
        { R"({"at":{"repeating":true}})", "missing field `date`" },
        { R"({"at":["2024-01-01T00:00:00Z"]})", "invalid type: sequence, expected struct variant" },
        { R"("at")", "invalid type: unit variant, expected struct variant" },
        { R"(5)", "invalid type: integer `5`, expected string or map" },
        { R"({"at":{"date":"2024-01-01T00:00:00Z"},"every":{"interval":"day","count":1}})",
            "invalid value: map with 2 entries, expected map with a single key" },
        { R"({"weekly":{}})", "unknown variant `weekly`, expected one of `at`, `interval`, `every`" },
        { R"({"interval":{"interval":{"day":300}}})", "invalid value: integer `300`, expected u8" },
        { R"({"interval":{"interval":[1,2,3]}})", "invalid length 3, expected struct ScheduleInterval with 7 elements" },
    };
    for (auto const& c : refused) {
        auto result = read_schedule(json(c.json));
        ASSERT_FALSE(result.has_value()) << c.json;
        EXPECT_EQ(result.error().message(), c.error) << c.json;
    }
    // Dates without an offset, or impossible ones, are refused by the date reader.
    for (auto date : { "2024-01-01T00:00:00", "2023-02-29T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T24:00:00Z" }) {
        // The four dates fail for a missing offset, 29 February in a common year, a space in place
        // of the T, and hour 24.
        auto text = std::string(R"({"at":{"date":")") + date + R"("}})";
        auto result = read_schedule(json(text));
        ASSERT_FALSE(result.has_value()) << date;
        // Only the start is compared, which leaves the rest of the message free to vary with the
        // date.
        EXPECT_TRUE(result.error().message().starts_with("invalid date-time")) << result.error().message();
    }
}

TEST(ActiveNotificationRef, ReadsListsOfReferences)
{
    // An object may leave tag out, but the list form keeps its place with null: [3,null] is read,
    // while [3] fails below with length 1.
    auto refs = MUST(ActiveNotificationRef::read_list(json(R"([{"id":1},{"id":2,"tag":"t"},[3,null]])")));
    ASSERT_EQ(refs.size(), 3u);
    EXPECT_EQ(refs[1].tag, std::optional<std::string>("t"));
    EXPECT_TRUE(MUST(ActiveNotificationRef::read_list(json("[]"))).empty());
    // id is required here, whereas NotificationData draws a random one when it is absent.
    EXPECT_EQ(ActiveNotificationRef::read_list(json(R"([{"tag":"t"}])")).error().message(), "missing field `id`");
    EXPECT_EQ(ActiveNotificationRef::read_list(json(R"([[3]])")).error().message(),
        "invalid length 1, expected struct ActiveNotificationRef with 2 elements");
}

TEST(ActiveNotification, WritesEveryKeyInOrder)
{
    ActiveNotification active;
    active.id = -4;
    active.title = "Hi";
    active.data = { { "k", "v" } };
    active.attachments = { { "a", "https://example.com/a.png" } };
    // An offset of 120 minutes is written as +02:00, and 5 nanoseconds as .000000005.
    active.schedule = ScheduleAt { DateTime { 2024, 5, 1, 10, 0, 0, 5, 120 }, false, true };
    // Unset optional fields are written as null and the empty extra as {}, so no key is dropped.
    // Comparing the whole text also fixes the key order.
    EXPECT_EQ(MUST(active.to_json()).dump(),
        R"({"id":-4,"tag":null,"title":"Hi","body":null,"group":null,"groupSummary":false,"data":{"k":"v"},)"
        R"("extra":{},"attachments":[{"id":"a","url":"https://example.com/a.png"}],"actionTypeId":null,)"
        R"("schedule":{"at":{"date":"2024-05-01T10:00:00.000000005+02:00","repeating":false,"allowWhileIdle":true}},"sound":null})");

    // The unit is written as twoWeeks, though the reading test sends TwoWeeks.
    active.schedule = ScheduleEvery { RepeatUnit::TwoWeeks, 2, false };
    EXPECT_EQ(MUST(schedule_to_json(active.schedule)).dump(), R"({"every":{"interval":"twoWeeks","count":2,"allowWhileIdle":false}})");
    ScheduleOnInterval on;
    on.interval.minute = 5;
    EXPECT_EQ(MUST(schedule_to_json(Schedule { on })).dump(),
        R"({"interval":{"interval":{"year":null,"month":null,"day":null,"weekday":null,"hour":null,"minute":5,"second":null},"allowWhileIdle":false}})");
    // Reading back what is written gives the same moment.
    auto written = MUST((DateTime { 1999, 12, 31, 23, 0, 1, 0, 0 }).to_iso8601());
    // Offset 0 is written as Z, and the fraction keeps nine digits even when it is zero.
    EXPECT_EQ(written, "1999-12-31T23:00:01.000000000Z");
    EXPECT_EQ(MUST(DateTime::parse(written)), (DateTime { 1999, 12, 31, 23, 0, 1, 0, 0 }));
    // A five-digit year has no text form here, so the writer returns an error.
    EXPECT_FALSE((DateTime { 10000, 1, 1, 0, 0, 0, 0, 0 }).to_iso8601().has_value());
}
