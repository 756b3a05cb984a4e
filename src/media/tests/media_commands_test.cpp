// The media commands as the page reaches them: through the dispatcher, with
// the bridge's argument texts and AppError answers.

#include "src/media/media_commands.h"

#include "src/app/command_dispatcher.h"
#include "src/media/photo/encode.h"
#include "src/media/photo/sanitize.h"
#include "src/media/tests/ebml_builder.h"
#include "src/media/tests/media_tools.h"
#include "src/media/tests/mp4_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace tovix::media {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Flattens each answer into one text: "bytes " plus the raw payload, "ok " plus JSON, or "err "
// plus JSON. A test can then check kind and content with one string compare. The promise takes a
// single value; a second answer would throw std::future_error.
class Reply final : public app::ReplySink {
public:
    explicit Reply(std::promise<std::string> promise)
        : m_promise(std::move(promise))
    {
    }
    void resolve(CommandAnswer answer) override
    {
        if (auto* bytes = std::get_if<CommandBytes>(&answer))
            m_promise.set_value("bytes " + std::string(bytes->begin(), bytes->end()));
        else
            m_promise.set_value("ok " + std::get<CommandJson>(answer).dump());
    }
    void reject(CommandJson error) override { m_promise.set_value("err " + error.dump()); }

private:
    std::promise<std::string> m_promise;
};

// Gives each test its own runtime, registry, dispatcher and temporary folder, so staged files of
// one test are not seen by another. Tests talk to the commands through call() and look at the disk
// through m_dir.
class MediaCommands : public ::testing::Test {
protected:
    MediaCommands()
    {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/media-commands-XXXXXX";
        m_root = ::mkdtemp(pattern);
        m_dir = m_root / "tovix" / "staged-media";
        // The folder callback reads m_no_cache and m_dir through this each time it runs, so a test
        // can make the lookup fail long after registration.
        auto refused = add_media_commands(*m_registry, { .runtime = m_runtime->handle(), .staged_dir = [this]() -> Result<fs::path> {
            if (m_no_cache)
                return fail(Error::io("unknown path"));
            return m_dir;
        } });
        EXPECT_TRUE(refused.empty());
    }
    ~MediaCommands() override { fs::remove_all(m_root); }

    // Sends one command and blocks until its reply. The body's C++ type picks the transport: a
    // byte vector goes as a raw payload, while the same vector wrapped in json() goes as an array
    // of numbers. A command silent for ten seconds gives "no answer", which fails the compare
    // instead of hanging the run.
    std::string call(std::string command, std::variant<json, std::vector<std::uint8_t>> body = json::object())
    {
        std::promise<std::string> promise;
        auto answer = promise.get_future();
        m_dispatcher.dispatch(app::DispatchCall { std::move(command), std::move(body), "main", {} }, std::make_unique<Reply>(std::move(promise)));
        return answer.wait_for(10s) == std::future_status::ready ? answer.get() : "no answer";
    }

    // Declaration order matters from here: the dispatcher's initialiser uses both the registry and
    // the runtime, so they must come first. Destruction runs in reverse, so the runtime outlives
    // the dispatcher.
    std::unique_ptr<Runtime> m_runtime { Runtime::create({ .workers = 2 }).value() };
    // Shared with the dispatcher, which is how commands added later, in the constructor body, can
    // still be dispatched.
    std::shared_ptr<CommandRegistry> m_registry { std::make_shared<CommandRegistry>() };
    app::CommandDispatcher m_dispatcher { m_registry, m_runtime->handle() };
    fs::path m_root, m_dir;
    bool m_no_cache { false };
};

TEST_F(MediaCommands, StagedRoundTrip)
{
    auto staged = call("stage_media");
    // The opening quote shows that the answer is a JSON string before substr(3) drops "ok " and
    // the rest is parsed.
    ASSERT_EQ(staged.substr(0, 4), "ok \"") << staged;
    std::string id = json::parse(staged.substr(3)).get<std::string>();
    // An id in braces names the same file, and an empty chunk is a valid append.
    EXPECT_EQ(call("append_staged_media", json { { "id", "{" + id + "}" }, { "chunk", "" } }), "ok null");
    // "aGk=" decodes to the two bytes "hi". Written at offset 10 of an empty file they end at 12,
    // so the gap before them counts towards the size.
    EXPECT_EQ(call("write_staged_media", json { { "id", id }, { "offset", 10 }, { "chunk", "aGk=" } }), "ok null");
    EXPECT_EQ(fs::file_size(m_dir / id), 12u);
    EXPECT_EQ(call("resize_staged_media", json { { "id", id }, { "size", 0 } }), "ok null");
    EXPECT_EQ(fs::file_size(m_dir / id), 0u);
    std::string digits;
    for (char c : id)
        if (c != '-')
            digits.push_back(c);
    // The id is accepted without its dashes too, and discarding a file that is already gone still
    // succeeds.
    EXPECT_EQ(call("discard_staged_media", json { { "id", digits } }), "ok null");
    EXPECT_FALSE(fs::exists(m_dir / id));
    EXPECT_EQ(call("discard_staged_media", json { { "id", digits } }), "ok null");

    // Refusals: arguments first, then base64, then the file work.
    EXPECT_EQ(call("append_staged_media", json { { "id", id } }),
        R"j(err "invalid args `chunk` for command `append_staged_media`: command append_staged_media missing required key chunk")j");
    // A raw payload has no keys, so the first argument looked up, id, is the one reported.
    EXPECT_EQ(call("append_staged_media", std::vector<std::uint8_t> { 1 }),
        R"j(err "invalid args `id` for command `append_staged_media`: command append_staged_media expected a value for key id but the IPC call used a bytes payload")j");
    // Both arguments are bad here. The base64 error wins, which pins the decoding before the id
    // check; the next call has a good chunk and gets the id error.
    EXPECT_EQ(call("append_staged_media", json { { "id", "../x" }, { "chunk", "A" } }),
        R"j(err {"kind":"Media","message":"Invalid input length: 1"})j");
    EXPECT_EQ(call("append_staged_media", json { { "id", "../x" }, { "chunk", "aGk=" } }),
        R"j(err {"kind":"Media","message":"That file was never staged by this app"})j");
    // Appending must not bring a discarded file back: the open fails, and the check below confirms
    // that nothing was created.
    EXPECT_EQ(call("append_staged_media", json { { "id", id }, { "chunk", "aGk=" } }),
        R"j(err {"kind":"Media","message":"No such file or directory (os error 2)"})j");
    EXPECT_FALSE(fs::exists(m_dir / id));
    // Only the first 56 characters are compared, enough to name the argument while leaving the
    // parser's own wording open.
    EXPECT_EQ(call("write_staged_media", json { { "id", id }, { "offset", -1 }, { "chunk", "" } }).substr(0, 56),
        R"j(err "invalid args `offset` for command `write_staged_med)j");

    id = json::parse(call("stage_media").substr(3)).get<std::string>();
    // 2^63 is a valid unsigned argument but one more than a signed 64-bit file offset can hold.
    // Writing reports it as the system's error 22, resizing as a failed conversion.
    EXPECT_EQ(call("write_staged_media", json { { "id", id }, { "offset", 1ull << 63 }, { "chunk", "aGk=" } }),
        R"j(err {"kind":"Media","message":"Invalid argument (os error 22)"})j");
    EXPECT_EQ(call("resize_staged_media", json { { "id", id }, { "size", 1ull << 63 } }),
        R"j(err {"kind":"Media","message":"out of range integral type conversion attempted"})j");
    m_no_cache = true;
    EXPECT_EQ(call("stage_media"), R"j(err {"kind":"Media","message":"unknown path"})j");
}

TEST_F(MediaCommands, ProbeAndRanges)
{
    using namespace test;
    // Three samples of 10 bytes, 40 ticks each at 1000 ticks a second: 3 * 40 gives 120 ms and 3 *
    // 10 gives 30 bytes, all within the first second. Without a sync sample table each sample is a
    // keyframe, hence 0, 40 and 80.
    Bytes moov = boxes("moov", { mvhd(1000), track("vide", 1000, 3, 10, 40, 0, visual_stsd("avc1", 64, 48)) });
    EXPECT_EQ(call("video_trim_points", moov),
        R"j(ok {"durationMs":120,"keyframesMs":[0,40,80],"width":64,"height":48,"compatible":true,"container":"mp4","bytesBySecond":[0,30]})j");
    EXPECT_EQ(call("video_trim_points", std::vector<std::uint8_t> {}), "ok null");
    EXPECT_EQ(call("video_trim_points", json(moov)),
        R"j(ok {"durationMs":120,"keyframesMs":[0,40,80],"width":64,"height":48,"compatible":true,"container":"mp4","bytesBySecond":[0,30]})j");
    // 256 does not fit in a byte, so the whole array is refused.
    EXPECT_EQ(call("video_trim_points", json::array({ 0x1A, 0x45, 0xDF, 256 })), R"j(err {"kind":"Media","message":"not_media"})j");
    Bytes webm = matroska({ info(std::nullopt, 2500.0), el(ebml::Tracks, video_track(1, "V_VP8", {}, 320, 240)) });
    EXPECT_EQ(call("video_trim_points", webm),
        R"j(ok {"durationMs":2500,"keyframesMs":[],"width":320,"height":240,"compatible":false,"container":"matroska","bytesBySecond":[]})j");
    // A JSON string is not taken as base64 here, unlike the moov argument of video_needed_ranges
    // below.
    EXPECT_EQ(call("video_trim_points", json("AAAA")), R"j(err {"kind":"Media","message":"not_media"})j");

    std::string encoded = "AAAA";
    // base64 of the moov, made with the strict decoder's inverse.
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    encoded.clear();
    for (std::size_t i = 0; i < moov.size(); i += 3) {
        // Packs three bytes into 24 bits, with missing ones as zero, then cuts them into four
        // 6-bit indexes. For "hi" n is 0x686900, giving 26, 6 and 36, so "aGk" and one "=" for the
        // missing byte.
        std::uint32_t n = moov[i] << 16 | (i + 1 < moov.size() ? moov[i + 1] << 8 : 0) | (i + 2 < moov.size() ? moov[i + 2] : 0);
        encoded += alphabet[n >> 18 & 63];
        encoded += alphabet[n >> 12 & 63];
        encoded += i + 1 < moov.size() ? alphabet[n >> 6 & 63] : '=';
        encoded += i + 2 < moov.size() ? alphabet[n & 63] : '=';
    }
    // The samples start at bytes 0, 10 and 20. The 40 ms from time 40 cover just the second one,
    // so the range is 10 up to but not including 20.
    EXPECT_EQ(call("video_needed_ranges", json { { "moov", encoded }, { "fileSize", 100 }, { "startMs", 40 }, { "maxMs", 40 } }), "ok [[10,20]]");
    // The table places sample data up to byte 30, beyond a file of 29 bytes, so there is no plan
    // to give.
    EXPECT_EQ(call("video_needed_ranges", json { { "moov", encoded }, { "fileSize", 29 }, { "startMs", 40 }, { "maxMs", 40 } }), "ok null");
    EXPECT_EQ(call("video_needed_ranges", json { { "moov", "" }, { "fileSize", 29 }, { "startMs", 0 }, { "maxMs", 40 } }), "ok null");
    // Two characters carry 12 bits for one byte, so the last four must be zero. "C" is index 2 and
    // sets one of them; 67 is its character code.
    EXPECT_EQ(call("video_needed_ranges", json { { "moov", "AC==" }, { "fileSize", 29 }, { "startMs", 0 }, { "maxMs", 40 } }),
        R"j(err {"kind":"Media","message":"Invalid last symbol 67, offset 1."})j");
}


using Bytes = std::vector<std::uint8_t>;

Bytes as_bytes(std::string const& text)
{
    return { text.begin(), text.end() };
}

// The sanitised answer's map: {"body": bin, "contentType": str}.
std::optional<std::pair<Bytes, std::string>> sanitized_answer(std::string const& reply)
{
    if (!reply.starts_with("bytes "))
        return std::nullopt;
    Bytes b = as_bytes(reply.substr(6));
    // The map header and key are split into two literals because "b" is a hex digit and would
    // otherwise become part of the \xA4 escape.
    std::string const head = "\x82\xA4" "body";
    if (b.size() < head.size() + 1 || std::string(b.begin(), b.begin() + 6) != head)
        return std::nullopt;
    // MessagePack marks binary data with C4, C5 or C6, followed by a length of 1, 2 or 4 bytes.
    // Width 0 means another type.
    std::size_t at = 6, length = 0, width = b[at] == 0xC4 ? 1 : b[at] == 0xC5 ? 2 : b[at] == 0xC6 ? 4 : 0;
    if (!width)
        return std::nullopt;
    // The length is big-endian: C5 01 2C reads as 1 * 256 + 44 = 300.
    for (std::size_t i = 0; i < width; ++i)
        length = length << 8 | b[at + 1 + i];
    at += 1 + width;
    Bytes body(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + length));
    at += length;
    std::string const key = "\xAB" "contentType";
    if (std::string(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + key.size())) != key)
        return std::nullopt;
    at += key.size();
    // A short string keeps its length in the low five bits under the top bits 101, so "image/jpeg"
    // starts with AA. The text must also end exactly at the end of the answer, which rules out
    // trailing bytes.
    std::size_t text = b[at] & 0x1F;
    if ((b[at] & 0xE0) != 0xA0 || at + 1 + text != b.size())
        return std::nullopt;
    return std::pair { body, std::string(b.begin() + std::ptrdiff_t(at + 1), b.end()) };
}

TEST_F(MediaCommands, SanitizeBodiesAndCodes)
{
    photo::Image rgb { 40, 30, photo::PixelLayout::Rgb8, Bytes(40 * 30 * 3, 90) };
    Bytes jpeg = *photo::encode_jpeg(rgb, 90);

    auto raw = sanitized_answer(call("sanitize_upload_media", jpeg));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->second, "image/jpeg");
    EXPECT_EQ(Bytes(raw->first.begin(), raw->first.begin() + 3), (Bytes { 0xFF, 0xD8, 0xFF }));
    auto from_array = sanitized_answer(call("sanitize_upload_media", json(jpeg)));
    ASSERT_TRUE(from_array);
    EXPECT_EQ(from_array->first, raw->first);

    std::string const not_media = R"j(err {"kind":"Media","message":"not_media"})j";
    // This text is base64 for the start of a JPEG, yet a string body is not decoded.
    EXPECT_EQ(call("sanitize_upload_media", json("/9j/4AAQ")), not_media);
    EXPECT_EQ(call("sanitize_upload_media", json::array({ 255, 216, 256 })), not_media);
    EXPECT_EQ(call("sanitize_upload_media", json::array({ 255, 216, -1 })), not_media);
    EXPECT_EQ(call("sanitize_upload_media", json::array({ 255, 216, 1.5 })), not_media);
    EXPECT_EQ(call("sanitize_upload_media", json::object()), not_media);
    EXPECT_EQ(call("sanitize_upload_media", Bytes {}), not_media);
    // The explicit length of 16 keeps the zero bytes, which would otherwise end the string at
    // once.
    EXPECT_EQ(call("sanitize_upload_media", as_bytes(std::string("\0\0\0\x18" "ftypM4A \0\0\0\0", 16))), not_media);

    Bytes heic = as_bytes(std::string("\0\0\0\x18" "ftypheic\0\0\0\0", 16));
    EXPECT_EQ(call("sanitize_upload_media", heic), R"j(err {"kind":"Media","message":"heic_unsupported"})j");
    // A file of exactly the limit still gets the HEIC answer; one more byte changes it to
    // too_large, so the limit is inclusive and takes precedence over the format.
    heic.resize(photo::max_photo_file_bytes, 0);
    EXPECT_EQ(call("sanitize_upload_media", heic), R"j(err {"kind":"Media","message":"heic_unsupported"})j");
    heic.push_back(0);
    EXPECT_EQ(call("sanitize_upload_media", heic), R"j(err {"kind":"Media","message":"too_large"})j");
    EXPECT_EQ(call("sanitize_upload_media", as_bytes("BM this is no bitmap at all")), R"j(err {"kind":"Media","message":"unreadable"})j");
}

TEST_F(MediaCommands, SanitizeStripsAnMp4InMemory)
{
    REQUIRE_MEDIA_TOOLS();
    test::FixtureDir dir;
    ASSERT_TRUE(test::make_marked_mp4(dir, "in.mp4", "faststart"));
    Bytes mp4 = test::read_file(dir / "in.mp4");
    // The markers must be there beforehand, or finding none afterwards would prove nothing.
    ASSERT_GT(test::count_of(mp4, "QVMARKER"), 0u);
    auto answer = sanitized_answer(call("sanitize_upload_media", mp4));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->second, "video/mp4");
    EXPECT_EQ(answer->first.size(), mp4.size());
    EXPECT_EQ(test::count_of(answer->first, "QVMARKER"), 0u);
}

TEST_F(MediaCommands, DecodeWindowOfAStagedFile)
{
    REQUIRE_MEDIA_TOOLS();
    test::FixtureDir dir;
    ASSERT_TRUE(test::make_marked_mp4(dir, "in.mp4", "end"));
    std::string id = json::parse(call("stage_media").substr(3)).get<std::string>();
    // stage_media has already created a file under this id, so the copy must be allowed to
    // overwrite it.
    fs::copy_file(dir / "in.mp4", m_dir / id, fs::copy_options::overwrite_existing);

    auto window = [&](std::string const& staged, std::uint64_t from, std::uint64_t max_bytes) {
        return call("video_decode_window", json { { "stagedId", staged }, { "startMs", 0 }, { "maxMs", 400 }, { "from", from }, { "maxBytes", max_bytes } });
    };
    auto answer = window(id, 0, 0);
    // 88 opens a map of eight entries and AB an 11-character string: "avc1." and six more
    // characters.
    ASSERT_TRUE(answer.starts_with("bytes \x88\xA5" "codec\xAB" "avc1.")) << answer.substr(0, 40);
    EXPECT_NE(answer.find("\xA5" "total"), std::string::npos);
    // maxBytes 0 still sends the first sample: one map in the array.
    EXPECT_NE(answer.find("\xA7" "samples\x91\x84\xA4" "data"), std::string::npos);
    // Index 1000 lies far beyond the 50 frames of the two-second clip, so samples is the empty
    // array 90. The nine-byte tail shows that it is also the last entry.
    auto past = window(id, 1000, 1u << 20);
    EXPECT_NE(past.find("\xA7" "samples\x90"), std::string::npos);
    EXPECT_EQ(past.substr(past.size() - 9), "\xA7" "samples\x90");

    std::string other = json::parse(call("stage_media").substr(3)).get<std::string>();
    // A staged file that was never filled answers with a lone C0, MessagePack's nil, and not with
    // an error.
    EXPECT_EQ(window(other, 0, 0), "bytes \xC0");
    EXPECT_EQ(window("../in.mp4", 0, 0), R"j(err {"kind":"Media","message":"That file was never staged by this app"})j");
    // Later arguments are missing too; startMs is the one reported.
    EXPECT_EQ(call("video_decode_window", json { { "stagedId", id } }).substr(0, 50), R"j(err "invalid args `startMs` for command `video_dec)j");
}

}
}
