/*
 * Builds the in-memory model of a movie by walking its box tree: moov, then each trak, its mdia,
 * minf and stbl. read_movie drives the walk and hands video and sound tracks to read_track, which
 * copies the header boxes and fills one sample list in two passes, times first and then places.
 * Malformed or missing boxes come back as an absent value, while failed reads travel up as errors
 * through TRY. The smaller finders also work on their own, given a span already located.
 */
#include "src/media/movie.h"

#include "src/media/media_error.h"

#include <array>

namespace tovix::media {

Maybe<BoxSpan> find_stbl(ByteSource& source, BoxSpan const& mdia)
{
    auto minf = TRY(find_box_in(source, mdia, "minf"_box));
    if (!minf)
        return std::nullopt;
    return TRY(find_box_in(source, *minf, "stbl"_box));
}

Maybe<BoxType> read_handler(ByteSource& source, BoxSpan const& mdia)
{
    auto hdlr = TRY(find_box_in(source, mdia, "hdlr"_box));
    // Version and flags take 4 bytes and a reserved word 4 more, so the type sits at 8 and ends at
    // 12.
    if (!hdlr || hdlr->payload_size() < 12)
        return std::nullopt;
    std::array<std::uint8_t, 4> type;
    TRY(source.read_at(hdlr->content_start + 8, type));
    return be32(type.data());
}

std::optional<std::uint32_t> header_timescale(ByteView payload)
{
    if (payload.empty())
        return std::nullopt;
    // After 4 bytes of version and flags come two times, of 8 bytes each in version 1 (4 + 16 =
    // 20) and 4 each otherwise (4 + 8 = 12).
    std::uint64_t at = payload[0] == 1 ? 20 : 12;
    auto timescale = be32_at(payload, at);
    // A zero is refused here because the writer later divides by a track's timescale.
    if (!timescale || *timescale == 0)
        return std::nullopt;
    return timescale;
}

// Needs mdhd, stbl and stts, and is absent without them. ctts and stss are optional and are passed
// on as absent. Offsets and sizes are left for read_samples.
Maybe<TrackTimes> read_sample_times(ByteSource& source, BoxSpan const& mdia, SampleBudget& budget)
{
    auto mdhd = TRY(find_box_in(source, mdia, "mdhd"_box));
    if (!mdhd)
        return std::nullopt;
    auto timescale = header_timescale(TRY(read_span(source, mdhd->content_start, mdhd->end)));
    if (!timescale)
        return std::nullopt;
    auto stbl = TRY(find_stbl(source, mdia));
    if (!stbl)
        return std::nullopt;
    auto children = TRY(list_boxes_in(source, *stbl));
    auto stts = TRY(read_table(source, children, "stts"_box));
    if (!stts)
        return std::nullopt;
    auto ctts = TRY(read_table(source, children, "ctts"_box));
    auto stss = TRY(read_table(source, children, "stss"_box));
    auto samples = parse_sample_times(*stts, ctts ? std::optional<ByteView>(*ctts) : std::nullopt,
        stss ? std::optional<ByteView>(*stss) : std::nullopt, budget);
    if (!samples)
        return std::nullopt;
    return TrackTimes { *timescale, std::move(*samples) };
}

// Expects samples to hold the list made by read_sample_times. False means a required table is
// missing or place_samples refused them.
Result<bool> read_samples(ByteSource& source, std::vector<BoxSpan> const& stbl_children,
    std::vector<Mp4Sample>& samples, std::uint64_t file_length)
{
    auto stsz = TRY(read_table(source, stbl_children, "stsz"_box));
    if (!stsz)
        return false;
    // The width tells place_samples how many bytes a chunk offset takes; co64 wins when both
    // tables exist.
    unsigned width = 8;
    auto offsets = TRY(read_table(source, stbl_children, "co64"_box));
    if (!offsets) {
        width = 4;
        offsets = TRY(read_table(source, stbl_children, "stco"_box));
        if (!offsets)
            return false;
    }
    auto stsc = TRY(read_table(source, stbl_children, "stsc"_box));
    if (!stsc)
        return false;
    return place_samples(*stsz, *stsc, *offsets, width, samples, file_length);
}

Bytes default_ftyp()
{
    // 8 bytes of header, 8 of major brand and minor version, then four compatible brands of 4
    // bytes: 32 in all.
    Bytes box(32);
    put_be32(box.data(), 32);
    put_be32(box.data() + 4, "ftyp"_box);
    put_be32(box.data() + 8, "isom"_box);
    put_be32(box.data() + 12, 0x200);
    put_be32(box.data() + 16, "isom"_box);
    put_be32(box.data() + 20, "iso2"_box);
    put_be32(box.data() + 24, "avc1"_box);
    put_be32(box.data() + 28, "mp41"_box);
    return box;
}

namespace {

// One vide or soun track; absent makes the whole movie absent.
Maybe<Mp4Track> read_track(ByteSource& source, BoxSpan const& trak, BoxSpan const& mdia, BoxType handler,
    std::uint64_t file_length, SampleBudget& budget)
{
    auto tkhd = TRY(find_box_in(source, trak, "tkhd"_box));
    auto mdhd = TRY(find_box_in(source, mdia, "mdhd"_box));
    auto hdlr = TRY(find_box_in(source, mdia, "hdlr"_box));
    auto minf = TRY(find_box_in(source, mdia, "minf"_box));
    if (!tkhd || !mdhd || !hdlr || !minf)
        return std::nullopt;
    auto stbl = TRY(find_box_in(source, *minf, "stbl"_box));
    if (!stbl)
        return std::nullopt;
    Mp4Track track { .handler = handler };
    // stbl is left out because the writer builds a new one for the chosen samples and appends it
    // to these boxes.
    for (auto const& child : TRY(list_boxes_in(source, *minf))) {
        if (child.type != "stbl"_box)
            track.minf_boxes.push_back(TRY(copy_box(source, child)));
    }
    auto stbl_children = TRY(list_boxes_in(source, *stbl));
    auto stsd = first_of(stbl_children, "stsd"_box);
    if (!stsd)
        return std::nullopt;
    track.stsd = TRY(copy_box(source, *stsd));
    auto times = TRY(read_sample_times(source, mdia, budget));
    if (!times)
        return std::nullopt;
    // This fills offsets and sizes in place, so it has to run before the list is moved into the
    // track.
    if (!TRY(read_samples(source, stbl_children, times->samples, file_length)))
        return std::nullopt;
    track.samples = std::move(times->samples);
    track.timescale = times->timescale;
    track.tkhd = TRY(read_span(source, tkhd->content_start, tkhd->end));
    track.mdhd = TRY(read_span(source, mdhd->content_start, mdhd->end));
    track.hdlr = TRY(copy_box(source, *hdlr));
    return track;
}

}

Maybe<Mp4Movie> read_movie(ByteSource& source, std::uint64_t file_length)
{
    auto moov = TRY(find_box(source, 0, source.length(), "moov"_box));
    if (!moov)
        return std::nullopt;
    auto mvhd = TRY(find_box_in(source, *moov, "mvhd"_box));
    if (!mvhd)
        return std::nullopt;
    Mp4Movie movie;
    movie.mvhd = TRY(read_span(source, mvhd->content_start, mvhd->end));
    auto timescale = header_timescale(movie.mvhd);
    if (!timescale)
        return std::nullopt;
    movie.timescale = *timescale;

    // One budget is shared by all tracks, so it spans the whole movie and not each track alone.
    SampleBudget budget;
    for (auto const& child : TRY(list_boxes_in(source, *moov))) {
        if (child.type != "trak"_box)
            continue;
        // A trak without mdia, or with another handler, is skipped; a video or sound track that
        // can't be read makes the movie absent.
        auto mdia = TRY(find_box_in(source, child, "mdia"_box));
        if (!mdia)
            continue;
        auto handler = TRY(read_handler(source, *mdia));
        if (!handler || (*handler != "vide"_box && *handler != "soun"_box))
            continue;
        auto track = TRY(read_track(source, child, *mdia, *handler, file_length, budget));
        if (!track)
            return std::nullopt;
        movie.tracks.push_back(std::move(*track));
    }

    auto ftyp = TRY(find_box(source, 0, source.length(), "ftyp"_box));
    if (ftyp) {
        auto payload = TRY(read_span(source, ftyp->content_start, ftyp->end));
        // The header is written afresh as 8 bytes whatever its form in the source, so a 24-byte
        // payload gives a size of 32.
        movie.ftyp.resize(8);
        put_be32(movie.ftyp.data(), static_cast<std::uint32_t>(payload.size() + 8));
        put_be32(movie.ftyp.data() + 4, "ftyp"_box);
        movie.ftyp.insert(movie.ftyp.end(), payload.begin(), payload.end());
    } else {
        movie.ftyp = default_ftyp();
    }
    return movie;
}

Result<bool> is_quarter_turned(ByteSource& source, BoxSpan const& trak)
{
    auto tkhd = TRY(find_box_in(source, trak, "tkhd"_box));
    if (!tkhd)
        return false;
    std::array<std::uint8_t, 4> version;
    TRY(source.read_at(tkhd->content_start, version));
    // The matrix follows the times, id, duration, layer and volume fields; version 1 widens three
    // of them from 4 to 8 bytes, hence 40 + 12 = 52.
    std::uint64_t matrix = tkhd->content_start + (version[0] == 1 ? 52 : 40);
    if (matrix + 36 > tkhd->end)
        return false;
    std::array<std::uint8_t, 36> words;
    TRY(source.read_at(matrix, words));
    // The matrix is stored in rows of three words, so the second row starts at byte 12 and the
    // word at 8 is passed over.
    std::uint32_t a = be32(words.data()), b = be32(words.data() + 4), c = be32(words.data() + 12),
                  d = be32(words.data() + 16);
    // Only zero against non-zero is tested, so both turning directions match, and so does a turn
    // combined with scaling.
    return a == 0 && d == 0 && b != 0 && c != 0;
}

}
