// Trimmed copies of outside bytes: whatever the source's tables say, a file
// the writer reports as written reads back as a movie with the samples it
// was given.

#include "src/media/video_trim.h"

#include <cstdlib>

namespace {

class BytesOutput final : public tovix::media::Mp4Output {
public:
    tovix::Result<> write(tovix::media::ByteView bytes) override
    {
        if (data.size() + bytes.size() > (std::size_t(64) << 20))
            return tovix::fail(tovix::Error::io("too large"));
        data.insert(data.end(), bytes.begin(), bytes.end());
        return {};
    }
    tovix::media::Bytes data;
};

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace tovix::media;
    BufferSource source(ByteView(data, size));
    for (auto [start, span] : { std::pair<std::uint64_t, std::uint64_t> { 0, 1000 }, { 700, UINT64_MAX } }) {
        BytesOutput out;
        auto written = copy_trimmed_mp4(source, start, span, out);
        if (!written || !*written)
            continue;
        BufferSource copy(out.data);
        auto movie = read_movie(copy, copy.length());
        if (!movie || !*movie || (*movie)->tracks.empty())
            std::abort();
    }
    return 0;
}
