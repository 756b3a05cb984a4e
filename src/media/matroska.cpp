/*
 * Walks the EBML elements of Matroska and WebM files and turns them into a video probe or a decode
 * plan. read_matroska_head finds the Segment, the timecode scale and a video track; the probe
 * needs no more, while the decode window hands that head to read_matroska_frames and picks a run
 * from the frames it lists. Headers in the file go through read_element_at and children of a
 * loaded body through walk_children, both built on read_header. Times are nanoseconds until the
 * plan turns them into microseconds. An absent result means the input does not fit, while an error
 * means a failed read, a body that cannot be loaded or laced frames.
 */
#include "src/media/matroska.h"

#include "src/media/media_error.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace tovix::media {

namespace {

using i128 = __int128;

// An EBML variable-length number at the start of bytes: its length, and its
// value with or without the length marker.
struct VarInt {
    unsigned length;
    std::uint64_t value;
    // Set only when the marker was dropped. In an element's size, EBML uses this pattern to say
    // that the size is unknown.
    bool all_ones;
};

std::optional<VarInt> read_varint(ByteView bytes, bool keep_marker)
{
    // A first byte of 0 would mean more than 8 bytes, which the 64-bit value cannot hold.
    if (bytes.empty() || bytes[0] == 0)
        return std::nullopt;
    // The leading zero bits give the length: 0x40 0x02 has one, so it is two bytes long. Masking
    // with 0xFF >> 2 = 0x3F drops the marker and leaves the value 2; with the marker kept it is
    // 0x4002.
    unsigned length = unsigned(std::countl_zero(bytes[0])) + 1;
    if (length > bytes.size())
        return std::nullopt;
    std::uint64_t value = keep_marker ? bytes[0] : bytes[0] & (0xFFu >> length);
    for (unsigned i = 1; i < length; ++i)
        value = (value << 8) | bytes[i];
    // For one byte the pattern is 127, from 0xFF; for two it is 16383, from 0x7F 0xFF.
    bool all_ones = !keep_marker && value == (std::uint64_t(1) << (7 * length)) - 1;
    return VarInt { length, value, all_ones };
}

// An element header at the start of bytes: id, size, header length.
struct RawHeader {
    std::uint32_t id;
    std::uint64_t size;
    bool unknown;
    unsigned header_length;
};

std::optional<RawHeader> read_header(ByteView bytes)
{
    auto id = read_varint(bytes, true);
    // At least one size byte must follow the ID.
    if (!id || id->length >= bytes.size())
        return std::nullopt;
    auto size = read_varint(bytes.subspan(id->length), false);
    if (!size)
        return std::nullopt;
    return RawHeader { std::uint32_t(id->value), size->value, size->all_ones, id->length + size->length };
}

// Big-endian, and 0 for no bytes. Past 8 bytes the first ones would be shifted out, so callers
// check the size before they use the value.
std::uint64_t read_unsigned(ByteView bytes)
{
    std::uint64_t value = 0;
    for (auto byte : bytes)
        value = (value << 8) | byte;
    return value;
}

// The children of a body in memory; stops quietly at the first that does
// not fit. The visitor gets each child's id and its data.
template<typename F>
void walk_children(ByteView body, F&& visit)
{
    std::size_t at = 0;
    while (at < body.size()) {
        auto header = read_header(body.subspan(at, std::min<std::size_t>(12, body.size() - at)));
        if (!header)
            return;
        std::size_t data = at + header->header_length;
        // The header was parsed from within body, so data cannot pass its end and the subtraction
        // cannot wrap. The size is compared before it is narrowed or added to anything.
        if (header->size > body.size() - data)
            return;
        // A visitor returns false to end the walk. The third argument is the data's offset in
        // body, from which a block's place in the file can be worked out.
        if (!visit(header->id, body.subspan(data, std::size_t(header->size)), data))
            return;
        at = data + std::size_t(header->size);
    }
}

std::string codec_text(ByteView bytes)
{
    // Invalid UTF-8 becomes U+FFFD; the codec table holds ASCII names only,
    // so any replacement simply matches nothing.
    std::string text;
    for (std::size_t i = 0; i < bytes.size();) {
        std::uint8_t b = bytes[i];
        // The top bits of the first byte give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
        // stray continuation byte gets 0 and is replaced.
        unsigned length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        bool valid = length && i + length <= bytes.size();
        for (unsigned k = 1; valid && k < length; ++k)
            valid = (bytes[i + k] & 0xC0) == 0x80;
        if (valid) {
            text.append(reinterpret_cast<char const*>(bytes.data() + i), length);
            i += length;
        } else {
            // Only one byte is passed over, so a valid character right after a broken sequence is
            // still read.
            text += "\xEF\xBF\xBD";
            ++i;
        }
    }
    // EBML strings may be padded with zero bytes; left in place, they would keep a padded "V_VP8"
    // from matching in matroska_codec.
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

// Products of times and scales can pass 64 bits. Clamping keeps a very late time late, where plain
// narrowing could make it negative.
std::int64_t saturate_i64(i128 v)
{
    return v > INT64_MAX ? INT64_MAX : v < INT64_MIN ? INT64_MIN : std::int64_t(v);
}

Error invalid_data(char const* text)
{
    return Error::invalid_argument(text);
}

}

namespace {

// With Overrun::Clamp an element may end past the limit (the caller cuts it
// there); otherwise such an element is not there.
enum class Overrun { Absent, Clamp };

// Reads only the header at position, never the data. The result is absent when position is at or
// past the limit or the header does not parse. An element of unknown size comes back without an
// end, which the caller has to bound itself.
Maybe<EbmlElement> read_element_at(ByteSource& source, std::uint64_t position, std::uint64_t limit, Overrun overrun)
{
    limit = std::min(limit, source.length());
    if (position >= limit)
        return std::nullopt;
    // Twelve bytes hold a 4-byte id with an 8-byte size. A header that needs more is cut and fails
    // to parse.
    std::uint8_t bytes[12];
    std::size_t n = std::size_t(std::min<std::uint64_t>(12, limit - position));
    TRY(source.read_at(position, std::span(bytes, n)));
    auto header = read_header(ByteView(bytes, n));
    if (!header)
        return std::nullopt;
    EbmlElement element { header->id, position + header->header_length, std::nullopt };
    if (header->unknown)
        return element;
    std::uint64_t end = saturating_add(element.data_start, header->size);
    if (end > limit && overrun == Overrun::Absent)
        return std::nullopt;
    element.end = end;
    return element;
}

}

Maybe<EbmlElement> read_ebml_element(ByteSource& source, std::uint64_t position, std::uint64_t limit)
{
    return read_element_at(source, position, limit, Overrun::Absent);
}

Result<Bytes> read_element_body(ByteSource& source, EbmlElement const& element)
{
    // This check comes first because size() dereferences end.
    if (!element.end)
        return fail(invalid_data(matroska_unknown_size_text));
    // The cap is tested before the buffer is made, so a huge declared size fails without a huge
    // allocation.
    if (element.size() > max_span_bytes)
        return fail(invalid_data(matroska_element_too_large_text));
    Bytes body(element.size());
    TRY(source.read_at(element.data_start, body));
    return body;
}

// Accepts an entry only if it is of type 1 (video) and has a non-zero number and non-zero pixel
// sizes. Optional fields that are too long are dropped, while a bad number or pixel size refuses
// the whole entry.
std::optional<MatroskaTrack> parse_track_entry(ByteView body)
{
    MatroskaTrack track;
    std::optional<std::uint64_t> type;
    bool type_known = true;
    bool refused = false;
    walk_children(body, [&](std::uint32_t id, ByteView data, std::size_t) {
        switch (id) {
        case ebml::TrackNumber:
            // The assignment marks the entry as refused, and its negation is the false that ends
            // the walk.
            if (data.size() > 8)
                return !(refused = true);
            track.number = read_unsigned(data);
            break;
        case ebml::TrackType:
            type_known = data.size() <= 8;
            type = type_known ? std::optional(read_unsigned(data)) : std::nullopt;
            break;
        case ebml::CodecID:
            track.codec_id = codec_text(data);
            break;
        case ebml::CodecPrivate:
            track.codec_private.assign(data.begin(), data.end());
            break;
        case ebml::DefaultDuration:
            track.default_duration = data.size() > 8 ? std::nullopt : std::optional(read_unsigned(data));
            break;
        case ebml::Video:
            walk_children(data, [&](std::uint32_t vid, ByteView value, std::size_t) {
                // The size is tested first so that read_unsigned sees at most 8 bytes. A value of
                // 2^32 or more does not fit the 32-bit fields.
                bool fits = value.size() <= 8 && read_unsigned(value) < (std::uint64_t(1) << 32);
                auto v = std::uint32_t(fits ? read_unsigned(value) : 0);
                switch (vid) {
                case ebml::PixelWidth:
                case ebml::PixelHeight:
                    if (!fits)
                        return !(refused = true);
                    (vid == ebml::PixelWidth ? track.pixel_width : track.pixel_height) = v;
                    break;
                case ebml::DisplayWidth:
                    track.display_width = fits ? std::optional(v) : std::nullopt;
                    break;
                case ebml::DisplayHeight:
                    track.display_height = fits ? std::optional(v) : std::nullopt;
                    break;
                }
                return true;
            });
            // Returning false inside the Video walk ends only that walk, so the refusal is passed
            // on here to the outer one.
            if (refused)
                return false;
            break;
        }
        return true;
    });
    // An entry without a TrackType leaves type empty, which also compares unequal to 1.
    if (refused || !type_known || type != 1 || track.number == 0 || track.pixel_width == 0 || track.pixel_height == 0)
        return std::nullopt;
    return track;
}

// Takes the first entry that parse_track_entry accepts, so audio or unusable entries ahead of it
// are passed over.
std::optional<MatroskaTrack> parse_tracks(ByteView body)
{
    std::optional<MatroskaTrack> found;
    walk_children(body, [&](std::uint32_t id, ByteView data, std::size_t) {
        if (id == ebml::TrackEntry)
            found = parse_track_entry(data);
        return !found;
    });
    return found;
}

// The EBML header must stand at offset 0 with the Segment right behind it. A header of unknown
// size moves the Segment's position to limit, where nothing is found. A head can come back without
// a track, so callers test track before they use it.
Maybe<MatroskaHead> read_matroska_head(ByteSource& source, std::uint64_t limit)
{
    auto header = TRY(read_ebml_element(source, 0, limit));
    if (!header || header->id != ebml::Header)
        return std::nullopt;
    // The probe reads only the head of a file, so the Segment may run past
    // the bytes there are; it is cut at them.
    auto segment = TRY(read_element_at(source, header->end.value_or(limit), limit, Overrun::Clamp));
    if (!segment || segment->id != ebml::Segment)
        return std::nullopt;
    MatroskaHead head;
    head.segment_start = segment->data_start;
    head.segment_end = segment->end ? std::min(*segment->end, limit) : limit;
    if (head.segment_start >= head.segment_end)
        return std::nullopt;

    // The walk ends at the first Cluster, so Info or Tracks placed after it are not seen. A child
    // that does not fit or has no end also stops it, and what was found up to there is kept.
    for (std::uint64_t at = head.segment_start; at < head.segment_end;) {
        auto child = TRY(read_ebml_element(source, at, head.segment_end));
        if (!child || child->id == ebml::Cluster || !child->end)
            break;
        if (child->id == ebml::Info) {
            auto body = TRY(read_element_body(source, *child));
            walk_children(body, [&](std::uint32_t id, ByteView data, std::size_t) {
                // The duration counts timecode ticks, as an 8-byte or 4-byte float. Any other
                // length clears a value read earlier.
                if (id == ebml::Duration) {
                    if (data.size() == 8)
                        head.duration = std::bit_cast<double>(be64(data.data()));
                    else if (data.size() == 4)
                        head.duration = double(std::bit_cast<float>(be32(data.data())));
                    else
                        head.duration.reset();
                } else if (id == ebml::TimecodeScale && data.size() <= 8 && read_unsigned(data) != 0) {
                    // A scale of 0 never gets here, so the default of 1,000,000 nanoseconds per
                    // tick, one millisecond, stays in place.
                    head.timecode_scale = read_unsigned(data);
                }
                return true;
            });
        } else if (child->id == ebml::Tracks) {
            auto body = TRY(read_element_body(source, *child));
            head.track = parse_tracks(body);
        }
        at = *child->end;
    }
    return head;
}

// AVC, HEVC and AV1 derive the codec string from the private data and also hand that data on as
// the description; VP8 and VP9 use fixed strings and an empty description. Other ids give nothing.
std::optional<std::pair<std::string, Bytes>> matroska_codec(MatroskaTrack const& track)
{
    auto const& id = track.codec_id;
    auto const& priv = track.codec_private;
    std::optional<std::string> codec;
    Bytes description = priv;
    if (id == "V_MPEG4/ISO/AVC") {
        codec = avc_codec_string(priv);
    } else if (id == "V_MPEGH/ISO/HEVC") {
        codec = hevc_codec_string("hvc1", priv);
    } else if (id == "V_VP8") {
        codec = "vp8";
        description.clear();
    } else if (id == "V_VP9") {
        // The page's decoder finds profile and depth in the stream itself.
        codec = "vp09.00.10.08";
        description.clear();
    } else if (id == "V_AV1") {
        codec = av1_codec_string(priv);
    }
    if (!codec)
        return std::nullopt;
    return std::pair { std::move(*codec), std::move(description) };
}

Maybe<VideoProbe> trim_points_matroska(ByteView bytes)
{
    BufferSource source(bytes);
    auto head = TRY(read_matroska_head(source, bytes.size()));
    if (!head || !head->track)
        return std::nullopt;
    VideoProbe probe { .container = "matroska" };
    if (head->duration) {
        // Ticks times nanoseconds per tick, over a million, is milliseconds: 5000 ticks at the
        // default scale give 5000 ms.
        double ms = *head->duration * double(head->timecode_scale) / 1'000'000.0;
        // The negated test also sends NaN to 0. The upper bound is 2^64, since converting a double
        // outside the integer's range is undefined.
        probe.duration_ms = !(ms > 0) ? 0 : ms >= 18446744073709551616.0 ? UINT64_MAX : std::uint64_t(ms);
    }
    auto const& track = *head->track;
    // Each axis falls back on its own, so a file that gives only a display width keeps its pixel
    // height.
    probe.width = track.display_width.value_or(track.pixel_width);
    probe.height = track.display_height.value_or(track.pixel_height);
    return probe;
}

namespace {

// A SimpleBlock carries a key bit in its flags. A Block in a BlockGroup does not, so there the
// caller decides from the blocks it refers to.
enum class KeyRule { FromFlags, Key, NotKey };

// One block's frame when it belongs to the track; absent for other tracks
// and for blocks whose header does not hold.
Maybe<MatroskaFrame> read_block_frame(ByteSource& source, std::uint64_t start, std::uint64_t end, std::uint64_t track,
    std::uint64_t scale, std::int64_t cluster_time, KeyRule key_rule)
{
    if (start >= end)
        return std::nullopt;
    // A track number of at most 8 bytes, 2 timecode bytes and 1 flag byte make 11, so 12 bytes
    // cover the block header.
    std::uint8_t bytes[12] = {};
    std::uint64_t available = start < source.length() ? source.length() - start : 0;
    std::size_t n = std::size_t(std::min<std::uint64_t>({ 12, end - start, available }));
    TRY(source.read_at(start, std::span(bytes, n)));
    auto number = read_varint(ByteView(bytes, n), false);
    if (!number || number->value != track)
        return std::nullopt;
    unsigned len = number->length;
    // Header bytes past the end of the data read as 0.
    auto timecode = std::int16_t((len < 12 ? bytes[len] << 8 : 0) | (len + 1 < 12 ? bytes[len + 1] : 0));
    std::uint8_t flags = len + 2 < 12 ? bytes[len + 2] : 0;
    // These two bits are the lacing mode. A laced block packs several frames together, which one
    // offset and size cannot describe, so the whole read fails. Blocks of other tracks have
    // already been left out and may be laced.
    if (flags & 0x06)
        return fail(invalid_data(laced_frames_text));
    std::uint64_t offset = start + len + 3;
    // A block shorter than its own header gives size 0 instead of wrapping. The next check keeps
    // the narrowing to 32 bits exact.
    std::uint64_t size = end > offset ? end - offset : 0;
    if (size >= (std::uint64_t(1) << 32))
        return std::nullopt;
    // The timecode is signed and relative to the cluster: bytes 0xFF 0xF6 are -10, so at the
    // default scale in a cluster at 2,000,000,000 the frame is at 1,990,000,000.
    std::int64_t timestamp = saturate_i64(i128(cluster_time) + i128(timecode) * i128(scale));
    bool key = key_rule == KeyRule::FromFlags ? (flags & 0x80) != 0 : key_rule == KeyRule::Key;
    return MatroskaFrame { offset, timestamp, std::uint32_t(size), key };
}

// These elements sit directly under the Segment, so meeting one while walking a Cluster of unknown
// size shows that the Cluster has ended.
bool ends_unknown_cluster(std::uint32_t id)
{
    using namespace ebml;
    return id == SeekHead || id == Chapters || id == Tags || id == Info || id == Tracks || id == Attachments || id == Cues
        || id == Cluster;
}

}

// The head must have a track, which is dereferenced without a test. Frames are listed in file
// order, which need not be timestamp order.
Maybe<std::vector<MatroskaFrame>> read_matroska_frames(ByteSource& source, MatroskaHead const& head, std::size_t max_frames)
{
    auto const& track = *head.track;
    std::uint64_t scale = head.timecode_scale > std::uint64_t(INT64_MAX) ? 1'000'000 : head.timecode_scale;
    std::vector<MatroskaFrame> frames;
    auto add = [&](std::optional<MatroskaFrame> frame) {
        if (frame)
            frames.push_back(*frame);
        // Exactly max_frames is still accepted; the frame after that makes the result absent.
        return frames.size() <= max_frames;
    };

    for (std::uint64_t at = head.segment_start; at < head.segment_end;) {
        auto element = TRY(read_ebml_element(source, at, head.segment_end));
        if (!element)
            break;
        if (element->id != ebml::Cluster) {
            // Without an end there is no way to tell where the next element starts.
            if (!element->end)
                break;
            at = *element->end;
            continue;
        }
        bool unknown = !element->end;
        std::uint64_t cluster_end = unknown ? head.segment_end : std::min(*element->end, head.segment_end);
        // Starts again at 0 for each cluster, and a Timecode applies only to the blocks that
        // follow it.
        std::int64_t cluster_time = 0;
        for (std::uint64_t c = element->data_start; c < cluster_end;) {
            auto child = TRY(read_ebml_element(source, c, cluster_end));
            if (!child)
                break;
            if (unknown && ends_unknown_cluster(child->id))
                return frames;
            if (!child->end)
                return std::nullopt;
            if (child->id == ebml::Timecode) {
                auto body = TRY(read_element_body(source, *child));
                // A value with its top bit set turns negative here, and the next line makes it 0.
                std::int64_t ticks = body.size() > 8 ? 0 : std::int64_t(read_unsigned(body));
                cluster_time = ticks <= 0 ? 0 : saturate_i64(i128(ticks) * i128(scale));
            } else if (child->id == ebml::SimpleBlock) {
                if (!add(TRY(read_block_frame(source, child->data_start, *child->end, track.number, scale, cluster_time, KeyRule::FromFlags))))
                    return std::nullopt;
            } else if (child->id == ebml::BlockGroup) {
                auto body = TRY(read_element_body(source, *child));
                // A ReferenceBlock may come after the Block, so the whole group is walked before
                // the frame is read with its key rule.
                bool key = true;
                std::optional<std::pair<std::size_t, std::size_t>> block;
                walk_children(body, [&](std::uint32_t id, ByteView data, std::size_t offset) {
                    if (id == ebml::ReferenceBlock)
                        key = false;
                    else if (id == ebml::Block && !block)
                        block = std::pair { offset, data.size() };
                    return true;
                });
                if (block) {
                    // The body was loaded from data_start, so adding the offset within it gives
                    // the block's position in the file.
                    std::uint64_t start = child->data_start + block->first;
                    auto frame = TRY(read_block_frame(source, start, start + block->second, track.number, scale, cluster_time,
                        key ? KeyRule::Key : KeyRule::NotKey));
                    if (!add(frame))
                        return std::nullopt;
                }
            }
            c = *child->end;
        }
        at = cluster_end;
    }
    return frames;
}

// The window opens on a key frame, because a decoder cannot start elsewhere, and runs up to a key
// frame at or past its end. With key frames at 0, 2 and 4 s, a start of 2.5 s and a span of 1 s,
// it takes the frames from 2 s up to, but not including, the one at 4 s.
Maybe<DecodeWindowPlan> decode_window_matroska(ByteSource& source, std::uint64_t start_ms, std::uint64_t max_ms)
{
    auto head = TRY(read_matroska_head(source, source.length()));
    if (!head || !head->track)
        return std::nullopt;
    auto codec = matroska_codec(*head->track);
    if (!codec)
        return std::nullopt;
    auto found = TRY(read_matroska_frames(source, *head));
    if (!found)
        return std::nullopt;
    auto const& frames = *found;

    // Milliseconds become nanoseconds. A max_ms of UINT64_MAX saturates, and so does the window
    // end, so the window then runs on to the last frame unless a key frame has that same saturated
    // time.
    std::int64_t start = saturate_i64(i128(start_ms) * 1'000'000);
    std::int64_t span = saturate_i64(i128(max_ms) * 1'000'000);
    std::int64_t window_end = saturate_i64(i128(start) + span);
    std::optional<std::size_t> k;
    // Searching from the back finds the last fitting key frame in the file, which keeps the lead
    // short.
    for (std::size_t i = frames.size(); i-- > 0;) {
        if (frames[i].key && frames[i].timestamp <= start) {
            k = i;
            break;
        }
    }
    // When no key frame lies at or before the start, the first one in the file is taken; its time
    // is later than the start, so lead_us comes out as 0.
    for (std::size_t i = 0; !k && i < frames.size(); ++i) {
        if (frames[i].key)
            k = i;
    }
    if (!k)
        return std::nullopt;
    std::size_t e = *k + 1;
    while (e < frames.size() && !(frames[e].key && frames[e].timestamp >= window_end))
        ++e;

    auto const& track = *head->track;
    // Without a stated duration a frame counts as 33,333 microseconds, about a thirtieth of a
    // second.
    std::uint64_t duration_us = track.default_duration.value_or(33'333'333) / 1000;
    std::int64_t base = frames[*k].timestamp;
    DecodeWindowPlan plan { .codec = std::move(codec->first), .description = std::move(codec->second),
        .samples = {}, .lead_us = 0, .coded_width = track.pixel_width, .coded_height = track.pixel_height, .rotation = 0 };
    // The lead is what has to be decoded before the requested start: 2.5 s less a base of 2 s
    // gives 500,000 microseconds.
    i128 lead = i128(start) - base;
    plan.lead_us = lead > 0 ? std::uint64_t(lead / 1000) : 0;
    plan.samples.reserve(e - *k);
    for (std::size_t i = *k; i < e; ++i) {
        auto const& frame = frames[i];
        // Times count from the opening key frame, which is therefore at 0. A frame stored after it
        // but shown before it gets a negative time, so the value is signed.
        plan.samples.push_back({ frame.offset, std::int64_t((i128(frame.timestamp) - base) / 1000), duration_us, frame.size, frame.key });
    }
    return plan;
}

}
