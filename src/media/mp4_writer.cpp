/*
 * Lays out and writes a trimmed MP4 in the order ftyp, moov, mdat. write_trimmed_mp4 cuts the
 * entries' samples into time-ordered chunks, builds the moov with placeholder offsets to learn its
 * size, builds it again with the real offsets, and then copies the sample bytes. The list of
 * placed chunks is the shared plan: layouts_of turns it into offsets and the copy loop follows the
 * same order, so the two must stay in step. Inputs that can't be expressed are refused before the
 * first write.
 */
#include "src/media/mp4_writer.h"

#include "src/media/media_error.h"

#include <algorithm>

namespace tovix::media {

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

std::uint32_t clamp_u32(u128 v)
{
    return v > UINT32_MAX ? UINT32_MAX : std::uint32_t(v);
}

// A header's duration: u64 at long_at in version 1, else u32 at short_at
// (all ones when it does not fit). False when the payload is too short.
bool put_duration(Bytes& payload, std::uint64_t duration, std::size_t short_at, std::size_t long_at)
{
    if (!payload.empty() && payload[0] == 1) {
        if (payload.size() < long_at + 8)
            return false;
        put_be64(payload.data() + long_at, duration);
    } else {
        if (payload.size() < short_at + 4)
            return false;
        put_be32(payload.data() + short_at, clamp_u32(duration));
    }
    return true;
}

// Totals for one entry. The media duration and the span differ in both unit and content: the first
// counts the samples in full in track units, the second leaves out the lead.
struct EntryFigures {
    std::uint64_t media_duration; // D
    std::uint64_t span; // S, in movie units
    std::uint64_t data_size; // Z
};

EntryFigures figures_of(Mp4Movie const& movie, TrackWindow const& entry)
{
    EntryFigures f { 0, 0, 0 };
    for (auto const& sample : entry.samples) {
        f.media_duration += sample.duration;
        f.data_size += sample.size;
    }
    // A lead as long as the samples or longer presents nothing; the test keeps the unsigned
    // subtraction from wrapping.
    u128 presented = f.media_duration > entry.lead ? f.media_duration - entry.lead : 0;
    // Multiplying first, in 128 bits, keeps precision. With 90000 units at timescale 30000, a lead
    // of 15000 and a movie timescale of 1000, the span is 75000 * 1000 / 30000 = 2500.
    f.span = saturate_u64(presented * movie.timescale / entry.track->timescale);
    return f;
}

// Runs of equal values as (count, value) pairs.
template<typename Value>
std::vector<std::uint32_t> run_lengths(std::span<Mp4Sample const> samples, Value value)
{
    // Durations 1001, 1001, 1000 become 2, 1001, 1, 1000. No samples give no pairs.
    std::vector<std::uint32_t> pairs;
    for (std::size_t i = 0; i < samples.size();) {
        std::size_t j = i + 1;
        while (j < samples.size() && value(samples[j]) == value(samples[i]))
            ++j;
        pairs.push_back(std::uint32_t(j - i));
        pairs.push_back(value(samples[i]));
        i = j;
    }
    return pairs;
}

Bytes pairs_box(BoxType type, std::uint8_t version, std::vector<std::uint32_t> const& pairs)
{
    Bytes payload;
    // The entry count is in pairs, while the vector holds two words for each.
    append_u32(payload, std::uint32_t(pairs.size() / 2));
    for (auto v : pairs)
        append_u32(payload, v);
    return write_full_box(type, version, 0, payload);
}

// Builds one trak from the stored header boxes and fresh sample tables. Absent when a header is
// too short for its duration, when the layout doesn't match the samples, or when an offset doesn't
// fit stco.
std::optional<Bytes> write_trak(Mp4Movie const& movie, TrackWindow const& entry, std::uint32_t number,
    ChunkLayout const& chunks, bool use_co64, bool renumber)
{
    auto const& track = *entry.track;
    auto samples = entry.samples;
    auto figures = figures_of(movie, entry);

    Bytes tkhd = track.tkhd;
    if (!put_duration(tkhd, figures.span, 20, 28))
        return std::nullopt;
    // The track id lies before the duration, so the length check in put_duration already covers
    // this write. Without renumber the stored id stays.
    if (renumber)
        put_be32(tkhd.data() + (tkhd[0] == 1 ? 20 : 12), number);

    // Playback starts at the earliest presentation plus the lead. That start
    // is kept whatever the sign of the earliest presentation: files with
    // negative composition offsets would otherwise start up to a GOP early.
    std::optional<Bytes> edts;
    if (!samples.empty()) {
        i128 earliest = INT64_MAX;
        // Times are taken relative to the first chosen sample, because the new stts starts again
        // at 0. Decode times 9000, 9100, 9200 with offsets 200, 400, 0 present at 200, 500, 200;
        // the earliest is 200, and a lead of 50 gives a media time of 250.
        for (auto const& sample : samples)
            earliest = std::min(earliest, i128(sample.decode_time) - i128(samples[0].decode_time) + sample.composition_offset);
        i128 media_time = earliest + entry.lead;
        // A start of 0 needs no edit, and a version 0 elst has 32-bit fields, so outside this
        // range no edts is written.
        if (media_time >= 1 && media_time <= UINT32_MAX) {
            Bytes elst;
            append_u32(elst, 1);
            append_u32(elst, clamp_u32(figures.span));
            append_u32(elst, std::uint32_t(media_time));
            // The media rate 1.0, as a 16-bit whole part and a 16-bit fraction.
            append(elst, Bytes { 0, 1, 0, 0 });
            edts = write_box("edts"_box, write_full_box("elst"_box, 0, 0, elst));
        }
    }

    Bytes mdhd = track.mdhd;
    if (!put_duration(mdhd, figures.media_duration, 16, 24))
        return std::nullopt;

    Bytes stbl = track.stsd;
    append(stbl, pairs_box("stts"_box, 0, run_lengths(samples, [](Mp4Sample const& s) { return s.duration; })));
    // With all offsets zero the ctts box is left out, which readers take to mean zero.
    bool any_offset = std::any_of(samples.begin(), samples.end(), [](auto const& s) { return s.composition_offset != 0; });
    if (any_offset) {
        // Version 1 makes the offsets signed. The cast below keeps the low 32 bits, so -100 is
        // stored as its two's complement, 0xFFFFFF9C.
        bool negative = std::any_of(samples.begin(), samples.end(), [](auto const& s) { return s.composition_offset < 0; });
        append(stbl, pairs_box("ctts"_box, negative ? 1 : 0,
                         run_lengths(samples, [](Mp4Sample const& s) { return std::uint32_t(std::uint64_t(s.composition_offset)); })));
    }
    // A missing stss means that every sample is a sync sample, so the box is written only when
    // some sample is not. Sample numbers in it count from 1.
    if (std::any_of(samples.begin(), samples.end(), [](auto const& s) { return !s.sync; })) {
        std::vector<std::uint32_t> numbers;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (samples[i].sync)
                numbers.push_back(std::uint32_t(i + 1));
        }
        append(stbl, write_table_box("stss"_box, {}, std::uint32_t(numbers.size()), numbers));
    }
    // The layout comes from the caller. A count without an offset, or a total other than the
    // number of samples, would make readers look for samples in the wrong place.
    if (chunks.sample_counts.size() != chunks.offsets.size())
        return std::nullopt;
    std::uint64_t placed = 0;
    for (auto count : chunks.sample_counts)
        placed += count;
    if (placed != samples.size())
        return std::nullopt;
    // Runs of chunks with the same sample count: (first chunk, count, description 1).
    std::vector<std::uint32_t> stsc;
    // Chunk counts 15, 15, 7 give (1, 15, 1) and (3, 7, 1): an entry holds until the next one's
    // first chunk.
    for (std::size_t k = 0; k < chunks.sample_counts.size(); ++k) {
        if (k == 0 || chunks.sample_counts[k] != chunks.sample_counts[k - 1]) {
            stsc.push_back(std::uint32_t(k + 1));
            stsc.push_back(chunks.sample_counts[k]);
            stsc.push_back(1);
        }
    }
    append(stbl, write_table_box("stsc"_box, {}, std::uint32_t(stsc.size() / 3), stsc));
    std::vector<std::uint32_t> sizes;
    sizes.reserve(samples.size());
    for (auto const& sample : samples)
        sizes.push_back(sample.size);
    // A common sample size of 0 tells readers that a size for each sample follows, after the
    // sample count.
    std::uint8_t const zero_size[4] = { 0, 0, 0, 0 };
    append(stbl, write_table_box("stsz"_box, zero_size, std::uint32_t(samples.size()), sizes));
    if (use_co64) {
        // Built by hand because write_table_box writes its values as 32 bits.
        Bytes co64;
        append_u32(co64, std::uint32_t(chunks.offsets.size()));
        for (auto offset : chunks.offsets)
            append_u64(co64, offset);
        append(stbl, write_full_box("co64"_box, 0, 0, co64));
    } else {
        std::vector<std::uint32_t> offsets;
        for (auto offset : chunks.offsets) {
            // Refused, since a shortened offset would point at other data.
            if (offset > UINT32_MAX)
                return std::nullopt;
            offsets.push_back(std::uint32_t(offset));
        }
        append(stbl, write_table_box("stco"_box, {}, std::uint32_t(offsets.size()), offsets));
    }

    Bytes minf;
    for (auto const& child : track.minf_boxes)
        append(minf, child);
    append(minf, write_box("stbl"_box, stbl));

    Bytes mdia = write_box("mdhd"_box, mdhd);
    append(mdia, track.hdlr);
    append(mdia, write_box("minf"_box, minf));

    Bytes trak = write_box("tkhd"_box, tkhd);
    if (edts)
        append(trak, *edts);
    append(trak, write_box("mdia"_box, mdia));
    return write_box("trak"_box, trak);
}

// Chunks hold at most 1 / chunk_span_divisor of a second of a track.
constexpr std::uint64_t chunk_span_divisor = 2;

// A run of one entry's samples that lies together in the file; `start` is
// its decode time from the entry's first sample, in the entry's timescale.
struct PlacedChunk {
    std::size_t entry;
    std::size_t first;
    std::size_t count;
    std::uint64_t start;
};

// Raised to at least 1 so that the chunk comparison still orders entries by time when a track's
// timescale is 0.
std::uint64_t timescale_of(TrackWindow const& entry)
{
    return std::max<std::uint32_t>(1, entry.track->timescale);
}

// Every entry's samples cut into chunks of at most half a second of decode
// time, ordered by their start in seconds across entries (ties by entry).
std::vector<PlacedChunk> interleaved_chunks(std::span<TrackWindow const> entries)
{
    std::vector<PlacedChunk> placed;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        auto const samples = entries[k].samples;
        // A timescale of 30000 gives 15000 units; a timescale of 1 would give 0 and is raised to
        // 1.
        std::uint64_t const span = std::max<std::uint64_t>(1, timescale_of(entries[k]) / chunk_span_divisor);
        for (std::size_t i = 0; i < samples.size();) {
            std::uint64_t const begin = samples[i].decode_time;
            // A chunk takes its first sample unconditionally, so the loop always advances even
            // when one sample lasts longer than the span.
            std::size_t j = i + 1;
            // A decode time below the chunk's start ends the chunk; testing that first keeps the
            // subtraction from wrapping.
            while (j < samples.size() && samples[j].decode_time >= begin && samples[j].decode_time - begin < span)
                ++j;
            std::uint64_t const from_start = begin >= samples[0].decode_time ? begin - samples[0].decode_time : 0;
            placed.push_back({ k, i, j - i, from_start });
            i = j;
        }
    }
    // a.start / scale(a) < b.start / scale(b), without division.
    std::stable_sort(placed.begin(), placed.end(), [&](PlacedChunk const& a, PlacedChunk const& b) {
        // Cross-multiplied in 128 bits, as the product can pass 64. A start of 45000 at 90000 and
        // one of 24000 at 48000 both give 2160000000, so they tie and the lower entry goes first.
        // The stable sort keeps equal starts within one entry in sample order.
        u128 const left = u128(a.start) * timescale_of(entries[b.entry]);
        u128 const right = u128(b.start) * timescale_of(entries[a.entry]);
        return left != right ? left < right : a.entry < b.entry;
    });
    return placed;
}

// Each entry's chunk layout for chunks placed in this order from `data_start`.
std::vector<ChunkLayout> layouts_of(std::span<TrackWindow const> entries, std::span<PlacedChunk const> placed,
    std::uint64_t data_start)
{
    // An entry without samples keeps an empty layout, so layouts still match entries by index.
    std::vector<ChunkLayout> layouts(entries.size());
    // One position runs through all entries, because their chunks share a single mdat; each chunk
    // starts where the one placed before it ended.
    std::uint64_t at = data_start;
    for (auto const& chunk : placed) {
        layouts[chunk.entry].sample_counts.push_back(std::uint32_t(chunk.count));
        layouts[chunk.entry].offsets.push_back(at);
        for (auto const& sample : entries[chunk.entry].samples.subspan(chunk.first, chunk.count))
            at += sample.size;
    }
    return layouts;
}

// Copies [offset, offset + length) of the source through the output.
Result<> copy_run(ByteSource& source, std::uint64_t offset, std::uint64_t length, Mp4Output& out, Bytes& buffer)
{
    // The buffer must not be empty: its size caps each piece, and a piece of 0 would never finish
    // the loop.
    while (length > 0) {
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        // The offset is compared first so that the subtraction can't wrap.
        if (offset > source.length() || source.length() - offset < piece)
            return fail(Error::io(video_ended_early_text));
        if (auto read = source.read_at(offset, std::span(buffer.data(), piece)); !read) {
            // The file became shorter than when it was opened.
            if (read.error().message() == end_of_data_text)
                return fail(Error::io(video_ended_early_text));
            return fail(read.error());
        }
        TRY(out.write(ByteView(buffer.data(), piece)));
        offset += piece;
        length -= piece;
    }
    return {};
}

}

// The size counts the 8 header bytes and has 32 bits, so the box must stay below 4 GiB. The mdat,
// which may be larger, gets its header from mdat_header.
Bytes write_box(BoxType type, ByteView payload)
{
    Bytes out;
    out.reserve(payload.size() + 8);
    append_u32(out, std::uint32_t(payload.size() + 8));
    append_u32(out, type);
    append(out, payload);
    return out;
}

Bytes write_full_box(BoxType type, std::uint8_t version, std::uint8_t flags, ByteView payload)
{
    // Flags are a 24-bit field, of which just the low byte can be set here.
    Bytes body { version, 0, 0, flags };
    append(body, payload);
    return write_box(type, body);
}

Bytes write_table_box(BoxType type, ByteView prefix, std::uint32_t first, std::span<std::uint32_t const> values)
{
    // In stss, stsc and stco the first word is the entry count; stsz needs its common size before
    // the count, which is what the prefix is for.
    Bytes payload(prefix.begin(), prefix.end());
    payload.reserve(prefix.size() + 4 + 4 * values.size());
    append_u32(payload, first);
    for (auto v : values)
        append_u32(payload, v);
    return write_full_box(type, 0, 0, payload);
}

Bytes mdat_header(std::uint64_t data_size)
{
    Bytes header;
    // The limit includes the header: 4294967287 bytes of data still give a 32-bit size of
    // 4294967295, and one byte more takes the long form.
    if (u128(data_size) + 8 < (u128(1) << 32)) {
        append_u32(header, std::uint32_t(data_size + 8));
        append_u32(header, "mdat"_box);
    } else {
        // A size of 1 tells readers that the real size follows the type as 64 bits, making the
        // header 16 bytes.
        append_u32(header, 1);
        append_u32(header, "mdat"_box);
        append_u64(header, data_size + 16);
    }
    return header;
}

bool needs_co64(std::uint64_t ftyp_length, std::uint64_t moov_length, std::uint64_t mdat_header_length,
    std::uint64_t data_size)
{
    // Summed in 128 bits so that a huge data size can't wrap and seem small.
    return u128(mdat_header_length) + data_size + moov_length + ftyp_length >= (u128(1) << 32);
}

std::optional<Bytes> write_sample_tables(Mp4Movie const& movie, std::span<TrackWindow const> entries,
    std::span<ChunkLayout const> chunks, bool use_co64, bool renumber)
{
    // Layouts are matched to entries by index; surplus ones are ignored.
    if (entries.empty() || chunks.size() < entries.size())
        return std::nullopt;
    std::uint64_t duration = 0;
    // The movie lasts as long as its longest entry, in movie units.
    for (auto const& entry : entries)
        duration = std::max(duration, figures_of(movie, entry).span);

    Bytes mvhd = movie.mvhd;
    if (!put_duration(mvhd, duration, 16, 24))
        return std::nullopt;
    // The last word of mvhd is the next free track id, one above the ids given below. put_duration
    // has already shown that the payload is long enough.
    if (renumber)
        put_be32(mvhd.data() + mvhd.size() - 4, std::uint32_t(entries.size() + 1));

    Bytes moov = write_box("mvhd"_box, mvhd);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        auto trak = write_trak(movie, entries[k], std::uint32_t(k + 1), chunks[k], use_co64, renumber);
        if (!trak)
            return std::nullopt;
        append(moov, *trak);
    }
    return write_box("moov"_box, moov);
}

Result<bool> write_trimmed_mp4(std::span<ByteSource* const> sources, Mp4Movie const& movie,
    std::span<TrackWindow const> entries, bool renumber, Mp4Output& out)
{
    std::uint64_t data_size = 0;
    for (auto const& entry : entries) {
        // The tables count samples in 32 bits.
        if (entry.samples.size() > UINT32_MAX)
            return false;
        data_size += figures_of(movie, entry).data_size;
    }
    Bytes mdat = mdat_header(data_size);
    auto const placed = interleaved_chunks(entries);
    // The moov's size depends only on the offsets' width, so it is measured
    // with placeholder offsets before the real ones are known.
    auto first = write_sample_tables(movie, entries, layouts_of(entries, placed, 0), true, renumber);
    if (!first)
        return false;
    // Judged with the wider co64 moov, the larger of the two, so a choice of stco leaves every
    // offset below 4 GiB.
    bool use_co64 = needs_co64(movie.ftyp.size(), first->size(), mdat.size(), data_size);
    // Measured again because the chosen width may have changed the moov's size, and with it the
    // place of every chunk.
    auto sized = write_sample_tables(movie, entries, layouts_of(entries, placed, 0), use_co64, renumber);
    if (!sized)
        return false;
    // With an ftyp of 32 bytes, a moov of 1000 and an mdat header of 8, the first chunk starts at
    // 1040.
    std::uint64_t const data_start = movie.ftyp.size() + sized->size() + mdat.size();
    auto moov = write_sample_tables(movie, entries, layouts_of(entries, placed, data_start), use_co64, renumber);
    if (!moov)
        return false;
    // Checked before any output, so that a bad source index returns false and leaves nothing half
    // written.
    for (auto const& entry : entries) {
        if (entry.source >= sources.size())
            return false;
    }

    // The order of these three writes is the one data_start was summed from.
    TRY(out.write(movie.ftyp));
    TRY(out.write(*moov));
    TRY(out.write(mdat));
    Bytes buffer(65'536);
    // Must follow the same order as layouts_of, or the offsets already written in the moov would
    // point at other samples.
    for (auto const& chunk : placed) {
        auto const& entry = entries[chunk.entry];
        auto& source = *sources[entry.source];
        auto samples = entry.samples.subspan(chunk.first, chunk.count);
        for (std::size_t i = 0; i < samples.size();) {
            std::uint64_t start = samples[i].offset;
            std::uint64_t end = start + samples[i].size;
            std::size_t j = i + 1;
            // Samples that touch in the source are copied as one run: offsets 100 and 150 with
            // sizes 50 and 30 become one copy of 80 bytes, and a sample at 400 starts another.
            while (j < samples.size() && samples[j].offset == end) {
                end += samples[j].size;
                ++j;
            }
            TRY(copy_run(source, start, end - start, out, buffer));
            i = j;
        }
    }
    return true;
}

}
