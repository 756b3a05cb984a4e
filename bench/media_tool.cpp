// tovix-media-tool: the media library's own functions on files, for shell
// checks and the strip benchmark. A test-time tool, never shipped.
//
//   tovix-media-tool strip IN OUT        plan, then stream IN through the upload
//                                        body reader in 64 KiB reads into OUT
//   tovix-media-tool strip-bytes IN OUT  the in-memory strip of the whole file
//   tovix-media-tool plan IN             planning time and bytes read
//   tovix-media-tool probe IN            the probe answer of the file's bytes
//   tovix-media-tool ranges IN START MAX the needed ranges from IN's moov
//   tovix-media-tool sanitize IN OUT     a photo's decode and re-encode, as
//                                        the sanitising command runs them
//   tovix-media-tool trim IN OUT START MAX
//                                        the edit step's trimmed copy of IN
//
// TOVIX_MEDIA_TOOL_TIME (seconds since 1904) fixes the strip time, so that two
// strips of one file can be compared byte for byte.

#include "src/media/needed_ranges.h"
#include "src/media/photo/decode.h"
#include "src/media/photo/encode.h"
#include "src/media/probe.h"
#include "src/media/strip.h"
#include "src/media/video_trim.h"
#include "src/media/write_all.h"
#include "src/upload/video_prepare.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace tovix::media;

namespace {

int failed(std::string const& what)
{
    std::fprintf(stderr, "tovix-media-tool: %s\n", what.c_str());
    return 1;
}

std::uint64_t strip_time()
{
    char const* fixed = std::getenv("TOVIX_MEDIA_TOOL_TIME");
    return fixed ? std::strtoull(fixed, nullptr, 10) : strip_time_now();
}

Bytes read_whole(char const* path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

struct Planned {
    StripPlan plan;
    std::uint64_t length;
    std::uint64_t bytes_read;
    double ms;
};

std::optional<Planned> plan_file(char const* path, std::string& error)
{
    auto started = std::chrono::steady_clock::now();
    auto source = FileSource::open(path);
    if (!source) {
        error = source.error().message();
        return std::nullopt;
    }
    auto plan = plan_mp4_strip(**source, strip_time());
    if (!plan) {
        error = plan.error().message();
        return std::nullopt;
    }
    if (!*plan) {
        error = "video_unstrippable";
        return std::nullopt;
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    return Planned { **plan, (*source)->length(), (*source)->bytes_read(), ms };
}

int strip(char const* in, char const* out)
{
    std::string error;
    auto planned = plan_file(in, error);
    if (!planned)
        return failed(error);
    // The reader the uploads stream from, with the change check.
    tovix::upload::FileUploadSource source(in, planned->plan, planned->length);
    auto reader = source.open();
    if (!reader)
        return failed(reader.error().message);
    int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return failed(std::strerror(errno));
    Bytes buffer(65536);
    for (;;) {
        auto n = (*reader)->read(buffer);
        if (!n)
            return failed(n.error().message);
        if (*n == 0)
            break;
        if (auto written = write_all(fd, std::span(buffer.data(), *n)); !written)
            return failed(written.error().message());
    }
    ::close(fd);
    return 0;
}

class FdOutput final : public Mp4Output {
public:
    explicit FdOutput(int fd)
        : m_fd(fd)
    {
    }
    tovix::Result<> write(ByteView bytes) override { return write_all(m_fd, bytes); }

private:
    int m_fd;
};

int trim(char const* in, char const* out, std::uint64_t start_ms, std::uint64_t max_ms)
{
    auto source = FileSource::open(in);
    if (!source)
        return failed(source.error().message());
    int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return failed(std::strerror(errno));
    FdOutput output(fd);
    auto written = copy_trimmed_mp4(**source, start_ms, max_ms, output);
    ::close(fd);
    if (!written)
        return failed(written.error().message());
    return *written ? 0 : failed("video_untrimmable");
}

}

int main(int argc, char** argv)
{
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "strip" && argc == 4)
        return strip(argv[2], argv[3]);
    if (command == "strip-bytes" && argc == 4) {
        auto out = strip_mp4_bytes(read_whole(argv[2]), strip_time());
        if (!out)
            return failed("video_unstrippable");
        std::ofstream(argv[3], std::ios::binary).write(reinterpret_cast<char const*>(out->data()), static_cast<std::streamsize>(out->size()));
        return 0;
    }
    if (command == "plan" && argc == 3) {
        std::string error;
        auto planned = plan_file(argv[2], error);
        if (!planned)
            return failed(error);
        std::printf("plan_ms=%.3f bytes_read=%lu patches=%zu\n", planned->ms, static_cast<unsigned long>(planned->bytes_read),
            planned->plan->size());
        return 0;
    }
    if (command == "probe" && argc == 3) {
        auto probe = probe_video_bytes(read_whole(argv[2]));
        if (!probe)
            return failed(probe.error().message());
        std::printf("%s\n", *probe ? to_json(**probe).dump().c_str() : "null");
        return 0;
    }
    if (command == "ranges" && argc == 5) {
        auto source = FileSource::open(argv[2]);
        if (!source)
            return failed(source.error().message());
        auto moov = find_box(**source, 0, (*source)->length(), "moov"_box);
        if (!moov || !*moov)
            return failed("no moov");
        auto bytes = read_span(**source, (**moov).start, (**moov).end);
        if (!bytes)
            return failed(bytes.error().message());
        auto ranges = needed_ranges(*bytes, (*source)->length(), std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
        if (!ranges)
            return failed(ranges.error().message());
        std::printf("%s\n", *ranges ? to_json(**ranges).dump().c_str() : "null");
        return 0;
    }
    if (command == "sanitize" && argc == 4) {
        auto bytes = read_whole(argv[2]);
        auto kind = photo::sniff_image_kind(bytes);
        if (!kind)
            return failed("not_media");
        auto decoded = photo::decode_photo(*kind, bytes);
        if (!decoded)
            return failed("unreadable");
        auto jpeg = photo::reencode_photo_jpeg(std::move(*decoded));
        if (!jpeg)
            return failed("unreadable");
        std::ofstream(argv[3], std::ios::binary).write(reinterpret_cast<char const*>(jpeg->data()), static_cast<std::streamsize>(jpeg->size()));
        return 0;
    }
    if (command == "trim" && argc == 6)
        return trim(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10));
    std::fprintf(stderr, "usage: tovix-media-tool strip|strip-bytes|sanitize IN OUT | plan IN | probe IN | ranges IN START_MS MAX_MS | trim IN OUT START_MS MAX_MS\n");
    return 2;
}
