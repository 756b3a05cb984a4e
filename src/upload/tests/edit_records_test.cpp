// The `edit` argument in both JSON forms, with the refusal texts the page sees.

#include "src/upload/edit_records.h"

#include <gtest/gtest.h>

using namespace tovix;
using namespace tovix::upload;
using nlohmann::json;

namespace {

// Malformed JSON throws in parse and never reaches the reader, so the texts here must be valid
// JSON even where a refusal is expected.
Result<std::optional<media::VideoEdit>, std::string> read(std::string const& text)
{
    auto value = json::parse(text);
    return read_video_edit(&value);
}

// A text that is wrongly accepted comes back as "accepted", so the failed comparison shows that
// instead of reading an error that isn't there.
std::string refusal(std::string const& text)
{
    auto edit = read(text);
    return edit ? "accepted" : edit.error();
}

}

TEST(EditRecords, BothFormsGiveTheSameRecord)
{
    EXPECT_EQ(MUST(read_video_edit(nullptr)), std::nullopt);
    EXPECT_EQ(MUST(read("null")), std::nullopt);
    media::VideoEdit plain { 0, 15000, std::nullopt };
    // The last text has its keys out of order and two unknown ones, one holding a nested object:
    // names decide the fields, and an unknown value is skipped whatever its shape.
    for (auto text : { R"({"startMs":0,"maxMs":15000})", "[0,15000]", R"({"startMs":0,"maxMs":15000,"reencoded":null})", "[0,15000,null]",
             R"({"editing":true,"maxMs":15000,"startMs":0,"zzz":{"bad":1.5}})" })
        EXPECT_EQ(MUST(read(text)), plain) << text;

    // The second chunk holds the largest u32 and the largest i64, and the first a negative
    // timestamp, so a narrower or unsigned read would change the record.
    media::VideoEdit full { 5, 6,
        media::Reencoded { "id", 1920, 1080, "AAEC", { { 10, -3, true }, { 4294967295u, 9223372036854775807, false } },
            media::ReencodedAudio { 48000, 2, "EZA=", { { 7, 0, false } } } } };
    // The form is chosen anew for each record: here the outer ones are objects while the second
    // chunk is an array. The next text swaps this, with an object chunk inside arrays and its keys
    // reordered.
    auto object = R"({"startMs":5,"maxMs":6,"reencoded":{"stagedId":"id","width":1920,"height":1080,"avcc":"AAEC",
        "chunks":[{"size":10,"timestampUs":-3,"key":true},[4294967295,9223372036854775807,false]],
        "audio":{"sampleRate":48000,"channels":2,"config":"EZA=","chunks":[[7,0,false]]}}})";
    auto array = R"([5,6,["id",1920,1080,"AAEC",[[10,-3,true],{"key":false,"size":4294967295,"timestampUs":9223372036854775807}],
        [48000,2,"EZA=",[{"size":7,"timestampUs":0,"key":false}]]]])";
    EXPECT_EQ(MUST(read(object)), full);
    EXPECT_EQ(MUST(read(array)), full);
    // Without audio, and with an empty chunk list: judged later, not here.
    auto bare = MUST(read(R"([0,1,{"stagedId":"x","width":1,"height":1,"avcc":"","chunks":[],"audio":null}])"));
    ASSERT_TRUE(bare && bare->reencoded);
    EXPECT_FALSE(bare->reencoded->audio);
    EXPECT_TRUE(bare->reencoded->chunks.empty());
    // An optional last element may be left off an array, not just be null: five elements of the
    // six give a record without audio.
    EXPECT_FALSE(MUST(read(R"([0,1,["x",1,1,"",[]]])"))->reencoded->audio);
}

TEST(EditRecords, RefusalTexts)
{
    // Ends inside the chunk list with three arrays open, so each case using it adds one chunk and
    // then three closing brackets.
    std::string const chunk_base = R"([0,1,["x",1,1,"",[)";
    struct Case {
        std::string text;
        std::string message;
    };
    // An integer out of range is an "invalid value", another JSON kind an "invalid type". The
    // range cases sit one past the limit: 65536 for u16, 4294967296 for u32. For a short array the
    // text gives the elements found and the full field count, optional ones included, so "[0]"
    // reads as length 1 against 3; an object names its first missing field instead.
    Case const cases[] = {
        { R"({"startMs":1.0,"maxMs":1})", "invalid type: floating point `1.0`, expected u64" },
        { R"({"startMs":1e3,"maxMs":1})", "invalid type: floating point `1000.0`, expected u64" },
        { R"({"startMs":-1,"maxMs":1})", "invalid value: integer `-1`, expected u64" },
        { R"({"startMs":"1","maxMs":1})", "invalid type: string \"1\", expected u64" },
        { R"({"maxMs":15000})", "missing field `startMs`" },
        { R"({})", "missing field `startMs`" },
        { "[0]", "invalid length 1, expected struct VideoEdit with 3 elements" },
        { "[0,1,null,2]", "invalid length 4, expected fewer elements in array" },
        { "true", "invalid type: boolean `true`, expected struct VideoEdit" },
        { "\"edit\"", "invalid type: string \"edit\", expected struct VideoEdit" },
        { R"([0,1,{}])", "missing field `stagedId`" },
        { R"([0,1,{"stagedId":"x","width":1,"height":1,"avcc":""}])", "missing field `chunks`" },
        { R"([0,1,7])", "invalid type: integer `7`, expected struct Reencoded" },
        { R"([0,1,["x",1,1,""]])", "invalid length 4, expected struct Reencoded with 6 elements" },
        { R"([0,1,["x",4294967296,1,"",[]]])", "invalid value: integer `4294967296`, expected u32" },
        { R"([0,1,["x",1,1,7,[]]])", "invalid type: integer `7`, expected a string" },
        { R"([0,1,["x",1,1,"",{}]])", "invalid type: map, expected a sequence" },
        { chunk_base + "5]]]", "invalid type: integer `5`, expected struct ChunkSpec" },
        { chunk_base + "[4294967296,0,true]]]]", "invalid value: integer `4294967296`, expected u32" },
        { chunk_base + "[1,0,1]]]]", "invalid type: integer `1`, expected a boolean" },
        { chunk_base + "[1,9223372036854775808,true]]]]", "invalid value: integer `9223372036854775808`, expected i64" },
        { chunk_base + "[1,0]]]]", "invalid length 2, expected struct ChunkSpec with 3 elements" },
        { chunk_base + R"({"size":1,"key":true}]]])", "missing field `timestampUs`" },
        { R"([0,1,["x",1,1,"",[],[1,65536,"",[]]]])", "invalid value: integer `65536`, expected u16" },
        { R"([0,1,["x",1,1,"",[],[1,2,""]]])", "invalid length 3, expected struct ReencodedAudio with 4 elements" },
        { R"([0,1,["x",1,1,"",[],"audio"]])", "invalid type: string \"audio\", expected struct ReencodedAudio" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal(c.text), c.message) << c.text;
}
