// The edit step on staged files: each output of the choice table, checked by
// ffmpeg where a file is made, and what is left in the staged folder after
// every outcome.

#include "src/media/movie.h"
#include "src/media/tests/mp4_builder.h"
#include "src/upload/edit_step.h"
#include "src/upload/tests/page_encoding.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace tovix;
using namespace tovix::media;
using namespace tovix::media::test;
using namespace tovix::upload;
using namespace tovix::upload::test;
namespace fs = std::filesystem;

namespace {

// Gives each test its own staged folder, so the files left after a step can be compared exactly,
// and a log that gathers what the holders report over the whole test.
class EditStep : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_MEDIA_TOOLS();
        m_staged = m_dir.path() / "staged-media";
        fs::create_directories(m_staged);
    }

    // The path is captured by copy, so the resolver stays usable wherever the returned holder
    // keeps it.
    StagedMedia::DirResolver resolver() const
    {
        return [dir = m_staged]() -> Result<fs::path> { return dir; };
    }

    // A set, because directory order is unspecified. The names can be compared with staged ids,
    // which the refusal test adds to its expected set directly.
    std::set<std::string> staged_files() const
    {
        std::set<std::string> names;
        for (auto const& entry : fs::directory_iterator(m_staged))
            names.insert(entry.path().filename());
        return names;
    }

    // An ffmpeg H.264/AAC fixture staged as the page would have it.
    std::string stage_fixture(std::string const& extra = "")
    {
        std::string made = m_dir / "made.mp4";
        // 4 seconds at 25 frames give 100 pictures. `-g 25` puts at most 25 frames between key
        // frames, and `-bf 2` allows B-frames, so decoding and presentation order can differ. The
        // unstaged made.mp4 stays behind as input for stage_page_encoding.
        auto run = run_tool("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=160x96:rate=25:duration=4 "
                            "-f lavfi -i sine=frequency=330:sample_rate=48000:duration=4 -map 0:v -map 1:a "
                            "-c:v libx264 -preset veryfast -bf 2 -g 25 -pix_fmt yuv420p -c:a aac -ac 1 -b:a 48k " + extra + " " + made + " 2>&1");
        EXPECT_EQ(run.status, 0) << run.output;
        auto id = MUST(create_staged_file(m_staged));
        MUST(append_staged_file(m_staged, id, read_file(made)));
        return MUST(staged_media_path(m_staged, id));
    }

    Result<EditedCopy> edit(fs::path const& source, VideoEdit const& edit) { return apply_video_edit(resolver(), source, edit, m_log); }

    static std::string probe(fs::path const& file, std::string const& entries)
    {
        return run_tool("ffprobe -v error -show_entries " + entries + " -of csv=p=0 " + file.string() + " 2>&1").output;
    }

    // `-xerror` makes ffmpeg stop with a failing status at an error, so a damaged frame fails the
    // test and isn't just logged.
    static void expect_plays(fs::path const& file)
    {
        auto decoded = run_tool("ffmpeg -v error -nostdin -xerror -i " + file.string() + " -f null - 2>&1");
        EXPECT_EQ(decoded.status, 0) << decoded.output;
    }

    FixtureDir m_dir;
    fs::path m_staged;
    std::ostringstream m_log;
};

// The id follows version, flags and two times. These take 4 + 4 + 4 = 12 bytes in version 0, and 4
// + 8 + 8 = 20 in version 1, where the times are 64-bit.
std::uint32_t track_id(Mp4Track const& track)
{
    return be32(track.tkhd.data() + (track.tkhd[0] == 1 ? 20 : 12));
}

Mp4Movie movie_of(fs::path const& file)
{
    auto source = MUST(FileSource::open(file));
    return MUST(read_movie(*source, source->length())).value();
}

}

TEST_F(EditStep, TrimmedCopyKeepsTheSourceHeaders)
{
    auto source = stage_fixture();
    auto copy = MUST(edit(source, { 1000, 2000, std::nullopt }));
    EXPECT_TRUE(fs::exists(source)) << "the source stays";
    EXPECT_EQ(staged_files().size(), 2u);
    expect_plays(copy.path);
    auto before = movie_of(source), after = movie_of(copy.path);
    EXPECT_EQ(after.ftyp, before.ftyp);
    ASSERT_EQ(after.tracks.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(track_id(after.tracks[i]), track_id(before.tracks[i]));
    // The mvhd differs in its duration alone.
    auto mvhd = after.mvhd;
    // In a version 0 mvhd the duration is at bytes 16 to 19, after version and flags, two times
    // and the timescale. With the old duration put back, the boxes must be equal; the last check
    // shows that it had changed at all.
    std::copy(before.mvhd.begin() + 16, before.mvhd.begin() + 20, mvhd.begin() + 16);
    EXPECT_EQ(mvhd, before.mvhd);
    EXPECT_NE(after.mvhd, before.mvhd);

    auto path = copy.path;
    copy.holder.release();
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(EditStep, PageEncodingAloneAndInPlaceOfThePicture)
{
    auto source = stage_fixture();

    // Video and sound from the page: a new movie, video as track 1, sound as 2.
    auto both = stage_page_encoding(m_staged, m_dir / "made.mp4", true);
    auto muxed = MUST(edit(source, { 0, 4000, both.record }));
    EXPECT_EQ(staged_files().size(), 2u) << "the chunk file is gone";
    expect_plays(muxed.path);
    EXPECT_EQ(probe(muxed.path, "stream=index,codec_name"), "0,h264\n1,aac\n");
    // ffprobe prints one line per stream, video first. The first four characters are its count and
    // the line break, which leaves the AAC frame count out of the check.
    EXPECT_EQ(probe(muxed.path, "stream=nb_frames").substr(0, 4), "100\n");
    // The hashes are taken over decoded pictures, so differences in the container don't matter,
    // but a lost, repeated or swapped picture does.
    auto original_frames = run_tool("ffmpeg -v error -nostdin -i " + (m_dir / "made.mp4") + " -map 0:v -f md5 - 2>&1").output;
    auto muxed_frames = run_tool("ffmpeg -v error -nostdin -i " + muxed.path.string() + " -map 0:v -f md5 - 2>&1").output;
    EXPECT_EQ(muxed_frames, original_frames) << "every picture the page encoded, in order";
    auto mux_movie = movie_of(muxed.path);
    EXPECT_EQ(mux_movie.ftyp, default_ftyp());
    EXPECT_EQ(mux_movie.timescale, 1000u);
    // The last field of the 100-byte version 0 mvhd is the next free track id: 3, once ids 1 and 2
    // are taken.
    EXPECT_EQ(be32(mux_movie.mvhd.data() + 96), 3u);

    // Picture alone: the page's video as track 1, the source's trimmed sound after it.
    auto picture = stage_page_encoding(m_staged, m_dir / "made.mp4", false);
    auto replaced = MUST(edit(source, { 1000, 2000, picture.record }));
    expect_plays(replaced.path);
    auto replaced_movie = movie_of(replaced.path);
    ASSERT_EQ(replaced_movie.tracks.size(), 2u);
    EXPECT_EQ(replaced_movie.tracks[0].handler, "vide"_box);
    EXPECT_EQ(track_id(replaced_movie.tracks[0]), 1u);
    EXPECT_EQ(track_id(replaced_movie.tracks[1]), 2u);
    EXPECT_EQ(replaced_movie.tracks[0].timescale, 90'000u);
    EXPECT_EQ(replaced_movie.ftyp, movie_of(source).ftyp);
    // An AAC frame holds 1024 samples. At a timescale of 48000, 94 frames give 94 * 1024 * 1000 /
    // 48000 = 2005 ms; sound can only be cut at whole frames of about 21 ms, hence the tolerance.
    auto sound_ms = replaced_movie.tracks[1].samples.size() * 1024 * 1000 / replaced_movie.tracks[1].timescale;
    EXPECT_NEAR(double(sound_ms), 2000.0, 50.0);
}

TEST_F(EditStep, Refusals)
{
    auto source = stage_fixture();
    auto before = staged_files();

    // Matroska without the page's encoding: nothing to trim with.
    auto matroska = MUST(create_staged_file(m_staged));
    MUST(append_staged_file(m_staged, matroska, Bytes { 0x1A, 0x45, 0xDF, 0xA3, 0, 0, 0, 0 }));
    auto matroska_path = MUST(staged_media_path(m_staged, matroska));
    // The source itself must survive the refusal, so it joins the expected names; only the step's
    // own result has to be gone.
    before.insert(matroska);
    auto untrimmable = edit(matroska_path, { 0, 1000, std::nullopt });
    ASSERT_FALSE(untrimmable);
    EXPECT_EQ(untrimmable.error().message(), "video_untrimmable");
    EXPECT_EQ(staged_files(), before) << "no new staged file remains";

    // Fewer than 4 bytes: not Matroska, and no movie either.
    auto tiny = MUST(create_staged_file(m_staged));
    MUST(append_staged_file(m_staged, tiny, Bytes { 0x1A, 0x45 }));
    before.insert(tiny);
    EXPECT_EQ(edit(MUST(staged_media_path(m_staged, tiny)), { 0, 1000, std::nullopt }).error().message(), "video_untrimmable");

    struct Case {
        std::string name;
        std::function<void(Reencoded&)> change;
        std::string message;
    };
    // Each change touches the record alone, not the staged bytes. In "AA*A" the `*` is character
    // 42 at offset 2. In "AC==" two characters carry one byte, so the low four bits of `C` (value
    // 2) should be zero and aren't: character 67 at offset 1.
    std::vector<Case> cases {
        { "an avcc outside the alphabet", [](Reencoded& r) { r.avcc = "AA*A"; }, "Invalid symbol 42, offset 2." },
        { "a config with bad padding", [](Reencoded& r) { r.audio->config = "AC=="; }, "Invalid last symbol 67, offset 1." },
        { "a first frame that is no key frame", [](Reencoded& r) { r.chunks[0].key = false; }, "video_untrimmable" },
        { "no audio frames", [](Reencoded& r) { r.audio->chunks.clear(); }, "video_untrimmable" },
        { "a chunk file shorter than its frames", [](Reencoded& r) { r.chunks[3].size += 1'000'000; }, "The video ended early" },
        { "an id that is no staged id", [](Reencoded& r) { r.staged_id = "abc"; }, "That file was never staged by this app" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Staged anew for each case, because the step removes the chunk file even when it fails.
        auto encoding = stage_page_encoding(m_staged, m_dir / "made.mp4", true);
        auto chunk_id = encoding.record.staged_id;
        c.change(encoding.record);
        auto failed = edit(source, { 0, 4000, encoding.record });
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), c.message);
        // With an id that names no staged file, the page's file is not ours to remove.
        if (encoding.record.staged_id != chunk_id)
            MUST(remove_staged_file(m_staged, chunk_id));
        EXPECT_EQ(staged_files(), before) << "the result and the chunk file are both gone";
    }
    // A source that is gone: the chunk file goes all the same.
    auto orphan = stage_page_encoding(m_staged, m_dir / "made.mp4", true);
    // The source is opened only after the result file has been made, so this failure has two files
    // to clean up: the empty result and the chunk file that was never read.
    auto no_source = edit(m_staged / "gone.mp4", { 0, 4000, orphan.record });
    ASSERT_FALSE(no_source);
    EXPECT_EQ(no_source.error().message(), "No such file or directory (os error 2)");
    EXPECT_EQ(staged_files(), before);

    // The id that was no UUID cannot be removed; the holder said so.
    EXPECT_NE(m_log.str().find("[upload] could not discard staged media: That file was never staged by this app"), std::string::npos);
}
