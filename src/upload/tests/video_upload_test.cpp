// The three upload commands end to end: the real dispatcher and registry,
// the real client over HTTPS to the fake service, staged files on disk.

#include "src/media/strip.h"
#include "src/upload/tests/upload_fixture.h"
#include "tests/native/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

using namespace tovix;
using namespace tovix::media::test;
using namespace tovix::upload;
using namespace tovix::upload::test;
using nlohmann::json;
using tovix::test_support::eventually;

namespace {

// A small movie with metadata to strip and a duration of 3000 ms.
media::Bytes small_movie(std::size_t total = 600'000)
{
    // 1800 ticks at 600 per second make the 3000 ms. `total` is the size of the whole file;
    // several tests below write its default, 600000, into the records and log lines they expect.
    return movie_file("isom", { mvhd_with(0, 600, 1800), video_trak(640, 360), box("udta", text("QVMARKER-udta")) }, total);
}

// The same, with nothing that stripping writes the time into.
media::Bytes timeless_movie(std::size_t total = 600'000)
{
    // There is no movie header here, so the file has no duration of its own. Its stripped bytes do
    // not depend on the time of the upload, which lets tests compare hashes.
    return movie_file("mp42", { timeless_video_trak(320, 240), box("udta", text("QVMARKER-udta")) }, total);
}

// An answer without an error becomes the text "answered", so a comparison with an expected
// rejection fails with a readable message.
json error_of(json const& answer)
{
    return answer.contains("error") ? answer["error"] : json("answered");
}

}

TEST_F(UploadTest, EachCommandSendsTheStrippedFileToItsPath)
{
    ASSERT_TRUE(storage::write_session(minted_session("201")));
    start_client();

    auto bytes = timeless_movie();
    // The time passed here is 0 while the upload uses its own; for this movie both give the same
    // bytes.
    auto stripped = media::strip_mp4_bytes(bytes, 0);
    ASSERT_TRUE(stripped);
    auto id = stage(bytes);
    auto profile = call("upload_staged_profile_video", { { "stagedId", id }, { "onProgress", "__CHANNEL__:1" } });
    ASSERT_FALSE(profile.answer.contains("error")) << profile.answer.dump();
    EXPECT_EQ(profile.answer["received"], bytes.size());
    EXPECT_EQ(profile.answer["sha256"], sha256_base64url(*stripped));
    EXPECT_EQ(profile.answer["path"], "/api/v1/media/profile");
    auto const total = bytes.size();
    // 600000 is two steps of 262144 and a rest of 75712, so there is a record at 0, one at each
    // step and one at the end.
    EXPECT_EQ(profile.progress, (std::vector<std::string> { record("uploading", 0, total), record("uploading", 262144, total),
                                    record("uploading", 524288, total), record("uploading", total, total) }));
    EXPECT_TRUE(staged_files().empty()) << "the staged file is gone";
    // The journal is in order of arrival, so its last entry belongs to the call just made.
    auto entry = journal("/api/v1/media/profile").back();
    EXPECT_EQ(header(entry, "content-type"), "video/mp4");
    EXPECT_EQ(header(entry, "x-sig"), std::nullopt);

    // The album path carries the display size; the chat path the file's own
    // duration, whatever the page says.
    auto album = call("upload_staged_album_video", { { "stagedId", stage(small_movie()) }, { "onProgress", "__CHANNEL__:2" }, { "albumId", 77 }, { "announce", false } });
    EXPECT_EQ(album.answer["path"], "/api/v1/albums/77/items");
    // The answer has the query as separate text values; the journal line below has it as one
    // string, which fixes the order of the parameters too.
    EXPECT_EQ(album.answer["query"], (json { { "width", "640" }, { "height", "360" }, { "announce", "false" } }));
    EXPECT_EQ(journal("/api/v1/albums/77/items").back()["query"], "width=640&height=360&announce=false");
    auto chat = call("upload_staged_chat_video", { { "stagedId", stage(small_movie()) }, { "onProgress", "__CHANNEL__:3" }, { "lengthMs", 4200 }, { "looping", true } });
    // 1800 / 600 gives 3000 ms from the file, which wins over the 4200 passed by the page.
    EXPECT_EQ(journal("/api/v1/media/chat").back()["query"], "durationMs=3000&looping=true");
    EXPECT_EQ(header(journal("/api/v1/media/chat").back(), "x-sig"), std::nullopt);
    // Without a duration of its own the page's length is used, else 0.
    call("upload_staged_chat_video", { { "stagedId", stage(timeless_movie()) }, { "onProgress", "__CHANNEL__:4" }, { "lengthMs", 4200 }, { "looping", false }, { "takenInApp", false } });
    // With no duration in the file, the page's 4200 is used.
    EXPECT_EQ(journal("/api/v1/media/chat").back()["query"], "durationMs=4200&looping=false");
    // A null length counts as none, which leaves 0.
    call("upload_staged_chat_video", { { "stagedId", stage(timeless_movie()) }, { "onProgress", "__CHANNEL__:5" }, { "lengthMs", nullptr }, { "looping", false } });
    EXPECT_EQ(journal("/api/v1/media/chat").back()["query"], "durationMs=0&looping=false");

    // Taken in the app: signed with the device key, which the service checks.
    auto signed_chat = call("upload_staged_chat_video", { { "stagedId", stage(bytes) }, { "onProgress", "__CHANNEL__:6" }, { "looping", false }, { "takenInApp", true } });
    ASSERT_FALSE(signed_chat.answer.contains("error")) << signed_chat.answer.dump();
    // The signature travels in a header: the body has the same hash as the unsigned upload of
    // these bytes.
    EXPECT_EQ(signed_chat.answer["sha256"], sha256_base64url(*stripped));
    EXPECT_NE(header(journal("/api/v1/media/chat").back(), "x-sig"), std::nullopt);
    // Signing needs the digest before the request goes out, so the file is read twice, yet the
    // page sees the same four records as for the unsigned upload.
    EXPECT_EQ(signed_chat.progress.size(), 4u) << "the digest pass reports nothing";
    EXPECT_TRUE(staged_files().empty());
}

TEST_F(UploadTest, WithAnEditTheTrimmedCopyIsSentAndBothFilesGo)
{
    REQUIRE_MEDIA_TOOLS();
    ASSERT_TRUE(storage::write_session(minted_session("202")));
    start_client();
    std::string made = m_dir / "made.mp4";
    // Three seconds at 25 frames per second with a key frame every 25 frames, so there is one at
    // 1000 ms, where the edit below starts.
    auto run = run_tool("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=96x64:rate=25:duration=3 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p "
                        "-metadata title=QVMARKER " + made + " 2>&1");
    ASSERT_EQ(run.status, 0) << run.output;
    auto outcome = call("upload_staged_profile_video", { { "stagedId", stage(read_file(made)) }, { "onProgress", "__CHANNEL__:1" }, { "edit", { 1000, 1000 } } });
    ASSERT_FALSE(outcome.answer.contains("error")) << outcome.answer.dump();
    // The trimmed clip may be smaller than one progress step, so there need be no record between
    // the first and the last "uploading" one.
    ASSERT_GE(outcome.progress.size(), 3u);
    // The size of the copy is not known while it is being made, hence 0 of 0.
    EXPECT_EQ(outcome.progress[0], record("editing", 0, 0));
    // The total is that of the trimmed copy, taken from what the service received, because the
    // encoder's output size cannot be written down in advance.
    auto total = outcome.answer["received"].get<std::uint64_t>();
    EXPECT_EQ(outcome.progress[1], record("uploading", 0, total));
    EXPECT_EQ(outcome.progress.back(), record("uploading", total, total));
    EXPECT_LT(total, std::filesystem::file_size(made));
    EXPECT_TRUE(staged_files().empty()) << "the staged file and the edited copy are gone";

    // An edit that cannot be read is refused by the bridge: nothing is locked,
    // sent or removed.
    auto kept = stage(read_file(made));
    // `json { 0 }` is the array [0], one element long. The call above passed two elements and was
    // accepted, so the third one the message speaks of may be left out.
    auto refused = call("upload_staged_profile_video", { { "stagedId", kept }, { "onProgress", "__CHANNEL__:2" }, { "edit", json { 0 } } });
    EXPECT_EQ(error_of(refused.answer), "invalid args `edit` for command `upload_staged_profile_video`: invalid length 1, expected struct VideoEdit with 3 elements");
    // The command did not run, so the file is still there and the next call can use the same id.
    EXPECT_EQ(staged_files(), std::set<std::string> { kept });
    // The clip is 3 seconds long, so an edit starting at 9000 ms has nothing to keep.
    auto untrimmable = call("upload_staged_profile_video", { { "stagedId", kept }, { "onProgress", "__CHANNEL__:3" }, { "edit", { 9000, 1000 } } });
    EXPECT_EQ(error_of(untrimmable.answer), (json { { "kind", "Media" }, { "message", "video_untrimmable" } }));
    // The edit had begun, so its record was sent, but no "uploading" one follows.
    EXPECT_EQ(untrimmable.progress, (std::vector<std::string> { record("editing", 0, 0) }));
    // Unlike the unreadable edit, this one failed inside the command, which removes the staged
    // file on failure too.
    EXPECT_TRUE(staged_files().empty());
}

TEST_F(UploadTest, RefusedBeforeAnythingIsSent)
{
    auto args = [&](std::string const& id) { return json { { "stagedId", id }, { "onProgress", "__CHANNEL__:1" } }; };
    // No client has been started yet. The staged file is used up all the same, so a page that
    // tries again has to stage it again.
    auto not_initialized = call("upload_staged_profile_video", args(stage(small_movie())));
    EXPECT_EQ(error_of(not_initialized.answer), (json { { "kind", "NotInitialized" } }));
    EXPECT_TRUE(staged_files().empty());

    // The client now exists but no session was stored, which is a different refusal from having no
    // client.
    start_client();
    auto signed_out = call("upload_staged_profile_video", args(stage(small_movie())));
    EXPECT_EQ(error_of(signed_out.answer), (json { { "kind", "NotSignedIn" } }));
    // The session is looked at after the file is prepared: the first record with the full size has
    // already gone out when the client refuses.
    EXPECT_EQ(signed_out.progress, (std::vector<std::string> { record("uploading", 0, 600'000) }));

    // "abc" does not have the form of an id and is turned away as such. The next id is well formed
    // but has no file behind it, so the system's error comes through.
    auto never_staged = call("upload_staged_profile_video", args("abc"));
    EXPECT_EQ(error_of(never_staged.answer), (json { { "kind", "Media" }, { "message", "That file was never staged by this app" } }));
    EXPECT_TRUE(never_staged.progress.empty());
    auto gone = call("upload_staged_profile_video", args("0b1b7d2e-5a47-4d5c-9a63-1f1e2d3c4b5a"));
    EXPECT_EQ(error_of(gone.answer), (json { { "kind", "Media" }, { "message", "No such file or directory (os error 2)" } }));
    // A complete movie in every other respect: the still-image brand is what refuses it.
    auto photo = call("upload_staged_profile_video", args(stage(movie_file("heic", { video_trak(64, 48) }))));
    EXPECT_EQ(error_of(photo.answer), (json { { "kind", "Media" }, { "message", "not_media" } }));

    // The default limit: one byte over is refused before the first
    // "uploading" record; maxBodySize moves it.
    auto id = MUST(media::create_staged_file(m_staged));
    write_large_movie(staged_path(id), { video_trak(64, 48) }, default_video_upload_limit + 1);
    auto too_large = call("upload_staged_profile_video", args(id));
    EXPECT_EQ(error_of(too_large.answer), (json { { "kind", "Media" }, { "message", "upload_too_large" } }));
    EXPECT_TRUE(too_large.progress.empty());
    auto limited = args(stage(small_movie()));
    // One byte less than the 600000 of the small movie.
    limited["maxBodySize"] = 599'999;
    EXPECT_EQ(error_of(call("upload_staged_profile_video", limited).answer)["message"], "upload_too_large");
    // This looks at the journal of all paths, after every refusal in this test.
    EXPECT_TRUE(MUST(service().journal()).empty()) << "nothing reached the service";
    EXPECT_TRUE(staged_files().empty());
    // The command tries to discard the file after a failure as well. For "abc" that fails too, and
    // this second error is written to the log while the page gets the first one.
    EXPECT_NE(m_log.str().find("[upload] could not discard staged media: That file was never staged by this app"), std::string::npos);
}

TEST_F(UploadTest, AnswersOfTheService)
{
    ASSERT_TRUE(storage::write_session(minted_session("203")));
    start_client();
    struct Case {
        json answer;
        json expected;
        std::vector<std::string> log_lines;
    };
    std::string const path = "/api/v1/media/profile";
    // 600000 is the default size of the small movie that each case uploads.
    std::string const refused = "[upload] /api/v1/media/profile (600000 bytes) refused:";
    // A 413 means too large whatever its body says. A 400 whose detail speaks of a duration out of
    // range for video becomes `video_too_long`; the next case, without the duration, stays an Api
    // error with title and detail joined. A blank detail turns into null, while " nudity " keeps
    // its spaces. Codes are matched by exact case, so `Signature_Clock_Drift` falls back to an Api
    // error. "answered" marks the case that succeeds.
    Case const cases[] = {
        { { { "status", 413 }, { "body", "too big" } }, { { "kind", "Media" }, { "message", "upload_too_large" } },
            { "[upload] refused with 413: video of 600000 bytes" } },
        { { { "status", 400 }, { "body", json { { "detail", "duration 90000 is out of range for VIDEO uploads" } } } },
            { { "kind", "Media" }, { "message", "video_too_long" } }, { refused } },
        { { { "status", 400 }, { "body", json { { "code", "bad_request" }, { "title", "Bad request" }, { "detail", "Out of range for video" } } } },
            { { "kind", "Api" }, { "message", { { "code", "bad_request" }, { "message", "Bad request: Out of range for video" }, { "status", 400 } } } },
            { refused, R"([upload] refused with 400: {"code":"bad_request","detail":"Out of range for video","title":"Bad request"})" } },
        { { { "status", 422 }, { "body", json { { "code", "media_rejected" }, { "detail", "   " } } } },
            { { "kind", "MediaRejected" }, { "message", { { "detail", nullptr }, { "reason", "media_rejected" }, { "status", 422 } } } },
            { refused, R"([upload] refused with 422: {"code":"media_rejected","detail":"   "})" } },
        { { { "status", 422 }, { "body", json { { "code", "media_rejected" }, { "detail", " nudity " } } } },
            { { "kind", "MediaRejected" }, { "message", { { "detail", " nudity " }, { "reason", "media_rejected" }, { "status", 422 } } } }, {} },
        { { { "status", 403 }, { "body", json { { "code", "signature_clock_drift" } } } },
            { { "kind", "MediaRejected" }, { "message", { { "detail", nullptr }, { "reason", "signature_clock_drift" }, { "status", 403 } } } }, {} },
        { { { "status", 403 }, { "body", json { { "code", "Signature_Clock_Drift" }, { "title", "No" } } } },
            { { "kind", "Api" }, { "message", { { "code", "Signature_Clock_Drift" }, { "message", "No" }, { "status", 403 } } } }, {} },
        { { { "status", 201 }, { "body", "{}" } }, { { "answered", true } }, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        // Emptied for each case, so that a line left by an earlier one cannot satisfy the search
        // below.
        m_log.str("");
        ASSERT_TRUE(service().script("POST " + path, c.answer));
        auto outcome = call("upload_staged_profile_video", { { "stagedId", stage(small_movie()) }, { "onProgress", "__CHANNEL__:1" } });
        // The service's `{}` is passed on as it is: an accepted upload may answer with an empty
        // object.
        if (c.expected.contains("answered"))
            EXPECT_EQ(outcome.answer, json::object());
        else
            EXPECT_EQ(error_of(outcome.answer), c.expected);
        // With the line break added, the text has to reach the end of its line. `refused` stops at
        // the colon, so what the service said follows on lines of its own.
        for (auto const& line : c.log_lines)
            EXPECT_NE(m_log.str().find(line + "\n"), std::string::npos) << m_log.str();
        if (c.answer["status"] == 413)
            EXPECT_EQ(m_log.str(), c.log_lines[0] + "\n") << "exactly one line";
    }
    // A success status with no body is still an error, because the answer has to be parsed as
    // JSON.
    ASSERT_TRUE(service().script("POST " + path, json { { "status", 204 } }));
    auto empty = error_of(call("upload_staged_profile_video", { { "stagedId", stage(small_movie()) }, { "onProgress", "__CHANNEL__:1" } }).answer);
    EXPECT_EQ(empty["kind"], "Http");
    EXPECT_TRUE(empty["message"].get<std::string>().starts_with("Failed to parse upload response: ")) << empty.dump();
    EXPECT_TRUE(staged_files().empty());
    // The text is cut after 2048 characters and the rest is counted: 3000 - 2048 = 952.
    EXPECT_EQ(refusal_log_text(std::string(3000, 'x')), std::string(2048, 'x') + " [952 more bytes]");
}

TEST_F(UploadTest, UploadsTakeTurns)
{
    ASSERT_TRUE(storage::write_session(minted_session("204")));
    start_client();
    // The service answers the first upload 800 ms after its body ended, so a
    // second upload that waits its turn cannot send anything sooner than that
    // after the first one began. (When the first call returns is no measure:
    // the lock is released as the answer leaves, before the caller sees it.)
    constexpr auto answer_delay = std::chrono::milliseconds(800);
    ASSERT_TRUE(service().seed({ { "videoUploads", { { "behaviour", { { "answerAfterMs", answer_delay.count() } } } } } }));
    using clock = std::chrono::steady_clock;
    // The callbacks run on other threads than the test's, so both times are read and written under
    // this lock while uploads are running.
    std::mutex lock;
    std::optional<clock::time_point> first_began, second_began;
    // Keeps the time of the first record and ignores later ones, since the start of each upload is
    // what gets compared.
    auto note = [&](std::optional<clock::time_point>& when) {
        std::lock_guard guard(lock);
        if (!when)
            when = clock::now();
    };
    // Both files are staged beforehand, so no file work falls between the two starts being
    // measured.
    auto first_id = stage(small_movie()), second_id = stage(small_movie());
    // `call` blocks until the answer, so the first upload needs a thread of its own.
    auto first = std::async(std::launch::async, [&] {
        return call("upload_staged_profile_video", { { "stagedId", first_id }, { "onProgress", "__CHANNEL__:1" } }, [&](std::string const&) { note(first_began); });
    });
    // Once the first has sent a record it has its turn; starting the second any sooner could let
    // it go first.
    ASSERT_TRUE(eventually([&] { std::lock_guard guard(lock); return first_began.has_value(); }));
    // A different command on purpose: the turn is shared by the upload commands, not kept per
    // command. The null edit counts as no edit, so no "editing" record is sent.
    auto second = call("upload_staged_chat_video", { { "stagedId", second_id }, { "onProgress", "__CHANNEL__:2" }, { "looping", false }, { "edit", nullptr } },
        [&](std::string const&) { note(second_began); });
    EXPECT_FALSE(second.answer.contains("error")) << second.answer.dump();
    EXPECT_FALSE(first.get().answer.contains("error"));
    ASSERT_TRUE(second_began.has_value());
    // The second upload's first record is itself held back until its turn comes, so its time shows
    // how long it waited.
    EXPECT_GE(*second_began - *first_began, answer_delay) << "the second waits for the first to be answered";
    EXPECT_TRUE(staged_files().empty());
}

TEST_F(UploadTest, ASessionSwitchAbandonsTheTransfer)
{
    ASSERT_TRUE(storage::write_session(minted_session("205")));
    start_client();
    // The service stops reading after 65536 bytes, which keeps the transfer open for as long as
    // the test needs.
    ASSERT_TRUE(service().seed({ { "videoUploads", { { "behaviour", { { "stopReadingAt", 65536 } } } } } }));
    auto id = MUST(media::create_staged_file(m_staged));
    // 32 MiB, far more than the service will read, so the upload cannot finish before the
    // sign-out.
    write_large_movie(staged_path(id), { video_trak(64, 48) }, 32ull << 20);
    auto upload = std::async(std::launch::async, [&] { return call("upload_staged_profile_video", { { "stagedId", id }, { "onProgress", "__CHANNEL__:1" } }); });
    // Signing out before the body is on its way would test a refusal instead of an abandoned
    // transfer. An entry without a length yet counts as 0.
    ASSERT_TRUE(eventually([&] {
        auto entries = journal("/api/v1/media/profile");
        return !entries.empty() && entries.back().value("bodyLength", 0) >= 65536;
    }));
    auto client = app.client();
    ASSERT_TRUE(client);
    // Waits for the sign-out to finish on the runtime; the upload then ends by itself, without any
    // answer from the service.
    m_runtime->handle().block_on(client->sign_out());
    auto outcome = upload.get();
    EXPECT_EQ(error_of(outcome.answer), (json { { "kind", "SessionCleared" } }));
    // The service saw less than the whole file, so the transfer was cut off rather than completed
    // and then discarded.
    EXPECT_LT(journal("/api/v1/media/profile").back()["bodyLength"].get<std::uint64_t>(), 32ull << 20);
    EXPECT_TRUE(staged_files().empty());
}

TEST_F(UploadTest, AFileThatShrinksDuringTheUploadFails)
{
    ASSERT_TRUE(storage::write_session(minted_session("207")));
    start_client();
    auto id = MUST(media::create_staged_file(m_staged));
    auto path = staged_path(id);
    write_large_movie(path, { video_trak(64, 48) }, 8ull << 20);
    // The page cuts the file while its first megabyte is on the way.
    bool cut = false;
    auto outcome = call("upload_staged_profile_video", { { "stagedId", id }, { "onProgress", "__CHANNEL__:1" } }, [&](std::string const& text) {
        // The record at 0 is skipped; the next comes at 262144, still below the 1 MiB that
        // remains. What has been sent is therefore intact, and the failure comes when reading gets
        // to the part that is gone.
        if (!cut && json::parse(text)["sent"].get<std::uint64_t>() > 0) {
            cut = true;
            std::filesystem::resize_file(path, 1ull << 20);
        }
    });
    // If no record had come, the file would have stayed whole, and the checks below would say
    // nothing about shrinking.
    EXPECT_TRUE(cut);
    // The body reader's own message is kept inside the client's error, so the page can tell this
    // from a network failure.
    EXPECT_EQ(error_of(outcome.answer), (json { { "kind", "Http" }, { "message", "request body source failed: That file changed while it was uploading" } }));
    EXPECT_TRUE(staged_files().empty());
}

namespace {

// The runtime on a clock the test moves, for the stall watchdog.
class StalledUpload : public UploadTest {
protected:
    // Set in the constructor because the test framework runs it before SetUp, where the runtime is
    // needed.
    StalledUpload() { m_virtual_clock = std::make_unique<VirtualClock>(); }
};

}

TEST_F(StalledUpload, AServiceThatStallsGivesEachStallKind)
{
    ASSERT_TRUE(storage::write_session(minted_session("206", 86400)));
    start_client();
    struct Case {
        json behaviour;
        std::uint64_t size;
        // Tells from the journal entry whether the service has got to the point where this case
        // stalls.
        std::function<bool(json const&)> ready;
        std::string message;
    };
    // Three stages of one request. In the first the service stops at 1 MiB of 64, so the body is
    // stuck. In the second it has read all 16000 bytes and stays silent. In the third the status
    // has arrived but the rest of the answer trickles in. Each has a time limit with a message of
    // its own.
    Case const cases[] = {
        { { { "stopReadingAt", 1048576 } }, 64ull << 20, [](json const& e) { return e.value("bodyLength", 0) >= 1048576; }, "timed out: the upload stopped moving" },
        { { { "answer", "never" } }, 16000, [](json const& e) { return e.value("bodyLength", 0) == 16000; }, "timed out: no response in time" },
        { { { "answer", "trickle" } }, 16000, [](json const& e) { return e.contains("status"); }, "timed out: the transfer did not finish in time" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        // The reset comes before the session and the behaviour are set, so that it cannot undo
        // them.
        ASSERT_TRUE(service().reset());
        ASSERT_TRUE(storage::write_session(minted_session("206", 86400)));
        ASSERT_TRUE(service().seed({ { "videoUploads", { { "behaviour", c.behaviour } } } }));
        auto id = MUST(media::create_staged_file(m_staged));
        write_large_movie(staged_path(id), { video_trak(64, 48) }, c.size);
        // On its own thread, because the call cannot end until this one moves the clock.
        auto upload = std::async(std::launch::async, [&] { return call("upload_staged_album_video", { { "stagedId", id }, { "onProgress", "__CHANNEL__:1" }, { "albumId", 1 }, { "announce", true } }); });
        // This wait is in real time with the clock standing still: moving it earlier could set off
        // the limit of an earlier stage and give the wrong message.
        ASSERT_TRUE(eventually([&] {
            auto entries = journal("/api/v1/albums/1/items");
            return !entries.empty() && c.ready(entries.back());
        }));
        // The journal shows what the service has seen; the client may need a moment longer to get
        // to the wait that is meant to time out.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        while (upload.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            // With no timer pending, moving the clock would wake nobody and only use up time, so
            // the loop lets the other threads run until one is set.
            if (m_virtual_clock->pending_timers() == 0) {
                std::this_thread::yield();
                continue;
            }
            // Small steps let the client react and set its next timer in between; one big jump
            // could pass several limits at once.
            m_virtual_clock->advance(std::chrono::milliseconds(250));
        }
        EXPECT_EQ(error_of(upload.get().answer), (json { { "kind", "Http" }, { "message", c.message } }));
        EXPECT_TRUE(staged_files().empty());
    }
}
