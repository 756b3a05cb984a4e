/*
 * Checks a staged file and describes it for an upload, then streams it as the request body.
 * Preparation tests the major brand first, then reads display size and duration from the moov box,
 * and last asks for a strip plan. The body source takes the path, plan and length from there and
 * opens the file again for each pass, so the file must stay in place until the upload is over.
 */
#include "src/upload/video_prepare.h"

#include <array>
#include <cstring>

namespace tovix::upload {

namespace {

using namespace tovix::media;

constexpr std::uint64_t head_bytes = 64;

// Zero and the all-ones value of either field width mean that no duration was stored.
bool is_no_duration(std::uint64_t value)
{
    return value == 0 || value == UINT32_MAX || value == UINT64_MAX;
}

// The fragment duration of mvex/mehd, in the movie timescale.
Maybe<std::uint64_t> fragment_duration(ByteSource& source, BoxSpan const& moov)
{
    auto mvex = TRY(find_box_in(source, moov, "mvex"_box));
    if (!mvex)
        return std::nullopt;
    auto mehd = TRY(find_box_in(source, *mvex, "mehd"_box));
    if (!mehd)
        return std::nullopt;
    // Version 1 needs 12 bytes: version and flags in 4, then a 64-bit duration. Version 0 needs 8,
    // with a 32-bit duration. A box too short for its version counts as no duration, not as an
    // error.
    auto payload = TRY(read_span(source, mehd->content_start, mehd->content_start + std::min<std::uint64_t>(12, mehd->payload_size())));
    std::optional<std::uint64_t> value;
    if (!payload.empty() && payload[0] == 1) {
        if (payload.size() >= 12)
            value = be64(payload.data() + 4);
    } else if (payload.size() >= 8) {
        value = be32(payload.data() + 4);
    }
    if (!value || is_no_duration(*value))
        return std::nullopt;
    return value;
}

Maybe<std::uint64_t> movie_duration_ms(ByteSource& source, BoxSpan const& moov)
{
    auto mvhd = TRY(find_box_in(source, moov, "mvhd"_box));
    if (!mvhd)
        return std::nullopt;
    // Version 0 has the timescale at 12 and the duration at 16. Version 1 has wider dates before
    // them, which moves these to 20 and 24, and its 64-bit duration ends at 32. Each field is read
    // only if the payload covers it.
    auto payload = TRY(read_span(source, mvhd->content_start, mvhd->content_start + std::min<std::uint64_t>(32, mvhd->payload_size())));
    std::optional<std::uint32_t> timescale;
    std::optional<std::uint64_t> duration;
    if (!payload.empty() && payload[0] == 1) {
        if (payload.size() >= 24)
            timescale = be32(payload.data() + 20);
        if (payload.size() >= 32)
            duration = be64(payload.data() + 24);
    } else {
        if (payload.size() >= 16)
            timescale = be32(payload.data() + 12);
        if (payload.size() >= 20)
            duration = be32(payload.data() + 16);
    }
    if (!timescale || *timescale == 0)
        return std::nullopt;
    if (!duration || is_no_duration(*duration))
        duration = TRY(fragment_duration(source, moov));
    if (!duration)
        return std::nullopt;
    // Duration 1500 at timescale 600 gives 1500 * 1000 / 600 = 2500 ms, rounded down. The product
    // is taken in 128 bits because a 64-bit duration times 1000 can overflow.
    unsigned __int128 ms = (unsigned __int128)*duration * 1000 / *timescale;
    if (ms > UINT64_MAX)
        return std::nullopt;
    return std::uint64_t(ms);
}

api::IoError io_error(Error const& error)
{
    return { api::IoError::Category::Other, error.message() };
}

// The strip reader as a body reader; interrupted reads are retried inside.
class StrippedFileReader final : public api::BodyReader {
public:
    explicit StrippedFileReader(StripReader reader)
        : m_reader(std::move(reader))
    {
    }
    api::IoResult<size_t> read(std::span<uint8_t> buffer) override
    {
        auto n = m_reader.read(buffer);
        if (!n)
            return std::unexpected(io_error(n.error()));
        return *n;
    }

private:
    StripReader m_reader;
};

}

bool is_accepted_video_brand(ByteView head)
{
    if (head.size() < 12 || std::memcmp(head.data() + 4, "ftyp", 4) != 0)
        return false;
    // The length sets how much of the brand must match: "iso" with 3 takes both isom and iso2,
    // while "avc1" needs its 4 bytes.
    auto brand = [&](char const* text, std::size_t length) { return std::memcmp(head.data() + 8, text, length) == 0; };
    return brand("qt  ", 4) || brand("avc1", 4) || brand("M4V ", 4) || brand("f4v ", 4) || brand("mmp4", 4)
        || brand("iso", 3) || brand("mp4", 3) || brand("3g", 2);
}

Maybe<VideoInfo> read_video_info(ByteSource& source)
{
    auto moov = TRY(find_box(source, 0, source.length(), "moov"_box));
    if (!moov)
        return std::nullopt;
    // A missing size makes the whole info absent; a missing duration does not.
    auto size = TRY(video_display_size(source, TRY(list_boxes_in(source, *moov))));
    if (!size)
        return std::nullopt;
    return VideoInfo { *size, TRY(movie_duration_ms(source, *moov)) };
}

Result<PreparedVideo> prepare_video_upload(std::filesystem::path const& path)
{
    auto file = TRY(FileSource::open(path));
    auto head = TRY(read_span(*file, 0, std::min(head_bytes, file->length())));
    if (!is_accepted_video_brand(head))
        return fail(Error::failed(not_media));
    auto info = TRY(read_video_info(*file));
    if (!info)
        return fail(Error::failed(not_media));
    auto plan = TRY(plan_mp4_strip(*file, strip_time_now()));
    if (!plan)
        return fail(Error::failed(video_unstrippable));
    // The length is that of the file as it lies on disk, so the stripped stream has to yield just
    // as many bytes.
    return PreparedVideo { info->duration_ms, info->size.width, info->size.height, std::move(*plan), file->length() };
}

FileUploadSource::FileUploadSource(std::filesystem::path path, StripPlan plan, std::uint64_t length, api::ProgressCallback progress)
    : m_path(std::move(path))
    , m_plan(std::move(plan))
    , m_length(length)
    , m_progress(std::move(progress))
{
}

api::IoResult<std::unique_ptr<api::BodyReader>> FileUploadSource::open_reader(bool with_progress) const
{
    auto stripped = StripReader::open_file(m_path, m_plan, m_length);
    if (!stripped)
        return std::unexpected(io_error(stripped.error()));
    // Wrapped from the inside out: strip, exact length, then progress, so progress sits on the
    // finished stream.
    std::unique_ptr<api::BodyReader> reader = std::make_unique<api::ExactLengthReader>(
        std::make_unique<StrippedFileReader>(std::move(*stripped)), m_length);
    if (with_progress && m_progress)
        reader = std::make_unique<api::ProgressReader>(std::move(reader), m_progress);
    return reader;
}

api::IoResult<std::unique_ptr<api::BodyReader>> FileUploadSource::open() const
{
    return open_reader(true);
}

api::IoResult<api::Sha256Digest> FileUploadSource::digest() const
{
    // Hashes the same stripped bytes that open() yields, but without progress, or hashing would be
    // reported as sending.
    auto reader = open_reader(false);
    if (!reader)
        return std::unexpected(reader.error());
    return api::sha256_of_reader(std::move(*reader));
}

}
