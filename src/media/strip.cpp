/*
 * Plans and applies overwrites that blank the metadata of an MP4. Planner::run goes through the
 * top-level boxes, descends into moov and moof through walk, and collects patches that reset
 * times, turn unwanted boxes into free space and zero the samples of tracks that are neither video
 * nor sound. A removed track whose samples cannot be located sets a flag that makes run give no
 * plan. StripReader then applies the plan to a buffer or file as it is read, relying on the
 * patches being sorted by start.
 */
#include "src/media/strip.h"

#include "src/media/media_error.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tovix::media {

std::uint64_t strip_time_now()
{
    constexpr std::uint64_t mp4_epoch_offset = 2'082'844'800;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return saturating_add(seconds > 0 ? std::uint64_t(seconds) : 0, mp4_epoch_offset);
}

namespace {

// Removed tracks' tables: 8 bytes to 8 MiB.
constexpr std::uint64_t max_strip_table = 8'388'608;

// Picks the rule walk applies to a container's children. Movie, Track and Media keep the named
// types and free the rest; the two fragment levels free the named types and keep the rest. Each
// level leads only to a deeper one, so the recursion is bounded.
enum class Level { Movie, Track, Media, Fragment, TrackFragment };

class Planner {
public:
    Planner(ByteSource& source, std::uint64_t time)
        : m_source(source)
        , m_time(time)
        , m_total(source.length())
    {
    }

    Maybe<StripPlan> run();

private:
    Maybe<BoxSpan> next_box(std::uint64_t position, std::uint64_t end);
    Result<> walk(BoxSpan const& container, Level);
    Result<> time_patch(BoxSpan const&);
    Result<> handle_track(BoxSpan const& trak);
    Result<> remove_track(BoxSpan const& trak);
    Maybe<Bytes> read_strip_table(std::vector<BoxSpan> const& children, BoxType);

    void zero(std::uint64_t start, std::uint64_t end)
    {
        if (start < end)
            m_patches.push_back({ std::nullopt, start, end });
    }
    // The size field stays as it is, so the box after this one is still found. A box from 100 to
    // 150 with an 8-byte header gets "free" at 104-108 and zeros at 108-150.
    void free_box(BoxSpan const& span)
    {
        Bytes type(4);
        put_be32(type.data(), "free"_box);
        m_patches.push_back({ std::move(type), span.start + 4, span.start + 8 });
        zero(span.start + span.header_len, span.end);
    }
    // Covers bytes that form no box with a new free box, so a parser can step over them. Fewer
    // than 8 bytes cannot hold a header and are just zeroed.
    void free_gap(std::uint64_t from, std::uint64_t to)
    {
        std::uint64_t n = to > from ? to - from : 0;
        if (n >= 8) {
            Bytes header(8);
            // The size field has 32 bits; 0 is the format's mark for a box that runs to the end of
            // the file, as the gap that run() covers does.
            put_be32(header.data(), n > UINT32_MAX ? 0 : std::uint32_t(n));
            put_be32(header.data() + 4, "free"_box);
            m_patches.push_back({ std::move(header), from, from + 8 });
            zero(from + 8, to);
        } else {
            zero(from, to);
        }
    }

    ByteSource& m_source;
    std::uint64_t m_time;
    std::uint64_t m_total;
    std::vector<StripPatch> m_patches;
    bool m_unstrippable { false };
    bool m_removed_track { false };
    bool m_fragmented { false };
};

// Unlike the model's walk, a box whose size passes the range is not cut to
// it: it is no box, and the space becomes free space.
Maybe<BoxSpan> Planner::next_box(std::uint64_t position, std::uint64_t end)
{
    auto header = TRY(read_box_header(m_source, position, end));
    if (!header || header->size > end - position)
        return std::nullopt;
    return BoxSpan { position, position + header->header_len, position + header->size, header->header_len, header->type };
}

Maybe<StripPlan> Planner::run()
{
    if (m_total == 0)
        return std::nullopt;
    bool walked_moov = false;
    std::uint64_t position = 0;
    while (position < m_total) {
        auto box = TRY(next_box(position, m_total));
        // Bytes that form no box end the planning without a plan as long as no moov was seen;
        // after one, they become free space up to the end of the file.
        if (!box) {
            if (!walked_moov)
                return std::nullopt;
            free_gap(position, m_total);
            break;
        }
        switch (box->type) {
        case "moov"_box:
            TRY(walk(*box, Level::Movie));
            walked_moov = true;
            break;
        case "moof"_box:
            // Fragments carry their samples' tables themselves; only the
            // metadata boxes inside them go.
            m_fragmented = true;
            TRY(walk(*box, Level::Fragment));
            break;
        case "ftyp"_box:
        case "styp"_box:
        case "mdat"_box:
        case "mfra"_box:
        case "sidx"_box:
        case "ssix"_box:
            break;
        case "free"_box:
        case "skip"_box:
        case "wide"_box:
            zero(box->content_start, box->end);
            break;
        default:
            free_box(*box);
        }
        position = box->end;
    }
    if (!walked_moov)
        return std::nullopt;
    // A removed track's samples in fragments are not listed in the movie's
    // tables, so they cannot be blanked.
    if (m_unstrippable || (m_removed_track && m_fragmented))
        return std::nullopt;
    // Patches are made in walk order, with sample ranges in between that can lie anywhere in the
    // file. StripReader stops at the first patch that starts past its piece, so it would miss
    // patches in an unsorted list.
    std::ranges::stable_sort(m_patches, {}, &StripPatch::start);
    return std::make_shared<std::vector<StripPatch> const>(std::move(m_patches));
}

Result<> Planner::walk(BoxSpan const& container, Level level)
{
    std::uint64_t position = container.content_start;
    while (position < container.end) {
        auto box = TRY(next_box(position, container.end));
        if (!box) {
            // A fragment is left as it is apart from its metadata boxes.
            if (level != Level::Fragment && level != Level::TrackFragment)
                free_gap(position, container.end);
            return {};
        }
        BoxType type = box->type;
        switch (level) {
        case Level::Movie:
            if (type == "mvhd"_box)
                TRY(time_patch(*box));
            else if (type == "trak"_box)
                TRY(handle_track(*box));
            else if (type != "iods"_box && type != "mvex"_box && type != "pssh"_box)
                free_box(*box);
            break;
        case Level::Track:
            if (type == "tkhd"_box)
                TRY(time_patch(*box));
            else if (type == "mdia"_box)
                TRY(walk(*box, Level::Media));
            else if (type != "clip"_box && type != "edts"_box && type != "imap"_box && type != "load"_box
                && type != "matt"_box && type != "tapt"_box && type != "tref"_box && type != "txas"_box)
                free_box(*box);
            break;
        case Level::Media:
            if (type == "mdhd"_box)
                TRY(time_patch(*box));
            else if (type != "elng"_box && type != "hdlr"_box && type != "minf"_box)
                free_box(*box);
            break;
        case Level::Fragment:
        case Level::TrackFragment:
            if (type == "meta"_box || type == "udta"_box)
                free_box(*box);
            else if (type == "traf"_box && level == Level::Fragment)
                TRY(walk(*box, Level::TrackFragment));
            break;
        }
        position = box->end;
    }
    return {};
}

Result<> Planner::time_patch(BoxSpan const& box)
{
    // The payload starts with a version byte and three flag bytes, followed by creation and
    // modification time: 64 bits each in version 1, 32 bits otherwise. With the payload at 100 the
    // patch covers 104-120 or 104-112. A box too short for both times gets no patch.
    std::uint64_t w = box.content_start;
    std::array<std::uint8_t, 1> version;
    TRY(m_source.read_at(w, version));
    if (version[0] == 1) {
        if (w + 20 <= box.end) {
            Bytes times(16);
            put_be64(times.data(), m_time);
            put_be64(times.data() + 8, m_time);
            m_patches.push_back({ std::move(times), w + 4, w + 20 });
        }
    } else if (w + 12 <= box.end) {
        // 32 bits of seconds since 1904 run out in 2040; from then on the field holds its largest
        // value instead of wrapping to an early date.
        std::uint32_t t = m_time > UINT32_MAX ? UINT32_MAX : std::uint32_t(m_time);
        Bytes times(8);
        put_be32(times.data(), t);
        put_be32(times.data() + 4, t);
        m_patches.push_back({ std::move(times), w + 4, w + 12 });
    }
    return {};
}

// The handler type sits 8 bytes into the hdlr payload, so 12 bytes are needed to read it. A track
// without mdia or hdlr, or with another handler, is removed.
Result<> Planner::handle_track(BoxSpan const& trak)
{
    auto mdia = TRY(find_box_in(m_source, trak, "mdia"_box));
    if (mdia) {
        auto hdlr = TRY(find_box_in(m_source, *mdia, "hdlr"_box));
        if (hdlr && hdlr->payload_size() >= 12) {
            std::array<std::uint8_t, 4> handler;
            TRY(m_source.read_at(hdlr->content_start + 8, handler));
            BoxType type = be32(handler.data());
            if (type == "vide"_box || type == "soun"_box)
                return walk(trak, Level::Track);
        }
    }
    m_removed_track = true;
    return remove_track(trak);
}

// The lower bound of 8 lets sample_byte_ranges read an entry count at byte 4 and subtract 8 from
// the size without wrapping. The caller cannot tell a missing table from one of a refused size.
Maybe<Bytes> Planner::read_strip_table(std::vector<BoxSpan> const& children, BoxType type)
{
    auto span = first_of(children, type);
    if (!span || span->payload_size() < 8 || span->payload_size() > max_strip_table)
        return std::nullopt;
    return TRY(read_span(m_source, span->content_start, span->end));
}

namespace {

// The byte ranges of a removed track's samples, sorted and merged; absent
// when the tables do not locate them within the file.
std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> sample_byte_ranges(ByteView stsz, ByteView offsets,
    unsigned width, ByteView stsc, std::uint64_t total)
{
    if (stsz.size() < 12)
        return std::nullopt;
    std::uint32_t fixed = be32(stsz.data() + 4);
    std::uint64_t count = be32(stsz.data() + 8);
    if (fixed != 0 && (unsigned __int128)fixed * count > total)
        return std::nullopt;
    // Dividing the bytes at hand, rather than multiplying the claimed count, avoids overflow. This
    // test and the two like it below keep the later reads inside the tables.
    if (fixed == 0 && (stsz.size() - 12) / 4 < count)
        return std::nullopt;
    std::uint64_t chunks = be32(offsets.data() + 4);
    if ((offsets.size() - 8) / width < chunks)
        return std::nullopt;
    std::uint64_t entries = be32(stsc.data() + 4);
    if ((stsc.size() - 8) / 12 < entries)
        return std::nullopt;

    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    std::uint64_t per_chunk = 0;
    std::uint64_t k = 0;
    std::uint64_t f = 0;
    // h counts chunks from 1 as stsc does, k is the next stsc entry and f the chunk's first
    // sample. Take 7 samples and the entries (chunk 1, 3 samples) and (chunk 3, 2 samples): chunks
    // 1 and 2 get samples 0-2 and 3-5; at chunk 3 per_chunk becomes 2, but the cap at count leaves
    // it sample 6 alone.
    for (std::uint64_t h = 1; h <= chunks; ++h) {
        if (k < entries && h >= be32(stsc.data() + 8 + 12 * k)) {
            while (k + 1 < entries && be32(stsc.data() + 8 + 12 * (k + 1)) <= h)
                ++k;
            per_chunk = be32(stsc.data() + 12 + 12 * k);
            ++k;
        }
        std::uint64_t l = std::min(saturating_add(f, per_chunk), count);
        std::uint64_t bytes = 0;
        if (fixed != 0) {
            bytes = saturate_u64((unsigned __int128)(l - f) * fixed);
        } else {
            // The sum cannot overflow: max_strip_table allows about two million sizes of less than
            // 4 GiB each, which stays below 2^53.
            for (std::uint64_t s = f; s < l; ++s)
                bytes += be32(stsz.data() + 12 + 4 * s);
        }
        std::uint8_t const* entry = offsets.data() + 8 + width * (h - 1);
        std::uint64_t start = width == 8 ? be64(entry) : be32(entry);
        std::uint64_t end = saturating_add(start, bytes);
        if (end > total)
            return std::nullopt;
        if (bytes > 0)
            ranges.emplace_back(start, end);
        f = l;
    }
    std::ranges::sort(ranges);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
    for (auto const& range : ranges) {
        // Touching ranges merge too: 100-200 and 200-260 become 100-260. The max keeps the longer
        // end when a range lies inside the one before it.
        if (!merged.empty() && range.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    return merged;
}

}

Result<> Planner::remove_track(BoxSpan const& trak)
{
    auto mdia = TRY(find_box_in(m_source, trak, "mdia"_box));
    std::optional<BoxSpan> minf, stbl;
    if (mdia)
        minf = TRY(find_box_in(m_source, *mdia, "minf"_box));
    if (minf)
        stbl = TRY(find_box_in(m_source, *minf, "stbl"_box));
    if (!stbl) {
        free_box(trak);
        return {};
    }
    auto children = TRY(list_boxes_in(m_source, *stbl));
    auto stsz = TRY(read_strip_table(children, "stsz"_box));
    unsigned width = 8;
    // co64 is tried first, and width must follow the table that was found, since
    // sample_byte_ranges steps through the offsets by it.
    auto offsets = TRY(read_strip_table(children, "co64"_box));
    if (!offsets) {
        width = 4;
        offsets = TRY(read_strip_table(children, "stco"_box));
    }
    auto stsc = TRY(read_strip_table(children, "stsc"_box));
    std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> ranges;
    if (stsz && offsets && stsc)
        ranges = sample_byte_ranges(*stsz, *offsets, width, *stsc, m_total);
    if (!ranges) {
        m_unstrippable = true;
        return {};
    }
    for (auto const& [start, end] : *ranges)
        zero(start, end);
    free_box(trak);
    return {};
}

}

Maybe<StripPlan> plan_mp4_strip(ByteSource& source, std::uint64_t time)
{
    return Planner(source, time).run();
}

StripReader StripReader::over_bytes(ByteView bytes, StripPlan plan)
{
    StripReader reader(std::move(plan));
    reader.m_bytes = bytes;
    return reader;
}

Result<StripReader> StripReader::open_file(std::filesystem::path const& path, StripPlan plan, std::uint64_t limit)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(os_error(errno));
    StripReader reader(std::move(plan));
    reader.m_fd = fd;
    reader.m_limit = limit;
    return reader;
}

// The source is left with -1, so only one reader closes the descriptor. Its plan moves away as
// well, so a moved-from reader must not be read.
StripReader::StripReader(StripReader&& other) noexcept
    : m_plan(std::move(other.m_plan))
    , m_bytes(other.m_bytes)
    , m_fd(std::exchange(other.m_fd, -1))
    , m_limit(other.m_limit)
    , m_position(other.m_position)
    , m_next_patch(other.m_next_patch)
{
}

StripReader& StripReader::operator=(StripReader&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_plan = std::move(other.m_plan);
        m_bytes = other.m_bytes;
        m_fd = std::exchange(other.m_fd, -1);
        m_limit = other.m_limit;
        m_position = other.m_position;
        m_next_patch = other.m_next_patch;
    }
    return *this;
}

StripReader::~StripReader()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// An open descriptor selects the file, otherwise the buffer is read. An empty out also gives 0,
// which looks like the end, so callers must offer room for at least one byte.
Result<std::size_t> StripReader::read(std::span<std::uint8_t> out)
{
    std::size_t n = 0;
    if (m_fd >= 0) {
        if (m_limit == 0)
            return 0;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), m_limit));
        ssize_t got;
        do
            got = ::read(m_fd, out.data(), want);
        while (got < 0 && errno == EINTR);
        if (got < 0)
            return fail(os_error(errno));
        n = static_cast<std::size_t>(got);
        m_limit -= n;
    } else {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), m_bytes.size() - m_position));
        if (n)
            std::memcpy(out.data(), m_bytes.data() + m_position, n);
    }
    if (n == 0)
        return 0;
    std::uint64_t p = m_position;
    std::uint64_t e = p + n;
    auto const& patches = *m_plan;
    // The cursor only moves forward, past patches that ended before this piece. Since the order is
    // by start and not by end, a long patch can hold it while shorter ones after it are over; the
    // loop below skips those. With patches 0-100 and 10-20 at p = 50, the cursor stays on the
    // first and the second is skipped.
    while (m_next_patch < patches.size() && patches[m_next_patch].end <= p)
        ++m_next_patch;
    for (std::size_t i = m_next_patch; i < patches.size() && patches[i].start < e; ++i) {
        auto const& patch = patches[i];
        if (patch.end <= p)
            continue;
        // Clips the patch to this piece. For a fill at 104-108 and a piece 100-106, fill bytes 0-1
        // go to out + 4; the next piece, from 106, takes bytes 2-3. A fill must therefore hold
        // exactly end - start bytes, as the planner makes it.
        std::uint64_t from = std::max(patch.start, p);
        std::uint64_t to = std::min(patch.end, e);
        if (patch.fill)
            std::memcpy(out.data() + (from - p), patch.fill->data() + (from - patch.start), to - from);
        else
            std::memset(out.data() + (from - p), 0, to - from);
    }
    m_position = e;
    return n;
}

std::optional<Bytes> strip_mp4_bytes(ByteView bytes, std::uint64_t time)
{
    BufferSource source(bytes);
    auto plan = plan_mp4_strip(source, time);
    if (!plan || !*plan)
        return std::nullopt;
    Bytes out(bytes.size());
    auto reader = StripReader::over_bytes(bytes, std::move(**plan));
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = reader.read(std::span(out).subspan(done));
        // A 0 before the copy is full would repeat forever, so it counts as failure; a partly
        // filled copy is never returned.
        if (!n || *n == 0)
            return std::nullopt;
        done += *n;
    }
    return out;
}

}
