#pragma once

// The outside tools that check our media code: ffmpeg and ffprobe make and
// decode fixtures, exiftool looks for metadata. A missing tool fails the test
// with the package to install; nothing is skipped.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace tovix::media::test {

struct ToolRun {
    int status;
    std::string output;
};

// Runs a shell command line; stdout (and stderr when asked) is captured.
inline ToolRun run_tool(std::string const& command)
{
    ToolRun run { -1, {} };
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        run.output.append(buffer.data(), n);
    int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

inline ::testing::AssertionResult have_tool(std::string const& tool, std::string const& package)
{
    if (run_tool("command -v " + tool + " >/dev/null 2>&1").status == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << tool << " is needed by this test: install the Debian package " << package
                                         << " (scripts/setup does)";
}

#define REQUIRE_MEDIA_TOOLS()                                                          \
    do {                                                                               \
        ASSERT_TRUE(::tovix::media::test::have_tool("ffmpeg", "ffmpeg"));              \
        ASSERT_TRUE(::tovix::media::test::have_tool("ffprobe", "ffmpeg"));             \
        ASSERT_TRUE(::tovix::media::test::have_tool("exiftool", "libimage-exiftool-perl")); \
    } while (0)

inline std::vector<std::uint8_t> read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

inline void write_file(std::filesystem::path const& path, std::vector<std::uint8_t> const& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A temporary folder for one test's fixtures.
class FixtureDir {
public:
    FixtureDir()
    {
        char pattern[] = "/tmp/media-fixtures-XXXXXX";
        m_path = ::mkdtemp(pattern);
    }
    ~FixtureDir() { std::filesystem::remove_all(m_path); }
    std::filesystem::path const& path() const { return m_path; }
    std::string operator/(std::string const& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// A small H.264 + AAC MP4 with a subtitle track and the marker text QVMARKER
// in its metadata and subtitles. Layout "end" is ffmpeg's own (moov after the
// media data; title, comment and location in udta). Layout "faststart" is
// then tagged by exiftool with XMP, Keys, ItemList, UserData and GPS, which
// also moves the moov in front of the media data.
inline ::testing::AssertionResult make_marked_mp4(FixtureDir const& dir, std::string const& name, std::string const& layout)
{
    {
        std::ofstream srt(dir / "marker.srt");
        srt << "1\n00:00:00,000 --> 00:00:01,500\nQVMARKER subtitle\n";
    }
    std::string out = dir / name;
    auto made = run_tool("ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=96x64:rate=25:duration=2 "
                         "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -i " + (dir / "marker.srt") + " "
                         "-map 0:v -map 1:a -map 2:s -c:v libx264 -preset ultrafast -g 12 -pix_fmt yuv420p "
                         "-c:a aac -b:a 48k -c:s mov_text "
                         "-metadata title=QVMARKER-title -metadata comment=QVMARKER-comment "
                         "-metadata location=+48.8577+002.2950/ " + out + " 2>&1");
    if (made.status != 0)
        return ::testing::AssertionFailure() << "ffmpeg could not make the fixture: " << made.output;
    if (layout != "faststart")
        return ::testing::AssertionSuccess();
    auto tagged = run_tool("exiftool -q -overwrite_original -XMP-dc:Title=QVMARKER-xmp -Keys:Title=QVMARKER-keys "
                           "-ItemList:Comment=QVMARKER-items -UserData:Artist=QVMARKER-udta "
                           "'-Keys:GPSCoordinates=48.8577, 2.2950' " + out + " 2>&1");
    if (tagged.status != 0)
        return ::testing::AssertionFailure() << "exiftool could not tag the fixture: " << tagged.output;
    return ::testing::AssertionSuccess();
}

// ffprobe's view of the first video stream's packets, in file order.
struct ProbedPacket {
    std::int64_t pts_us;
    std::uint64_t pos;
    std::uint32_t size;
    bool key;
};

inline std::vector<ProbedPacket> probed_video_packets(std::string const& path)
{
    auto run = run_tool("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,pos,size,flags -of csv=p=0 " + path);
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<ProbedPacket> packets;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string pts, size, pos, flags;
        std::getline(fields, pts, ',');
        std::getline(fields, size, ',');
        std::getline(fields, pos, ',');
        std::getline(fields, flags, ',');
        packets.push_back({ std::llround(std::stod(pts) * 1e6), std::stoull(pos), std::uint32_t(std::stoul(size)), flags.find('K') != std::string::npos });
    }
    return packets;
}

inline std::size_t count_of(std::vector<std::uint8_t> const& bytes, std::string const& needle)
{
    std::size_t count = 0;
    for (auto it = bytes.begin(); (it = std::search(it, bytes.end(), needle.begin(), needle.end())) != bytes.end(); ++it)
        ++count;
    return count;
}

}
