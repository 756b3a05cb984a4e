/*
 * Locates boxes in a byte source by their headers and reads payloads only on request. walk_boxes
 * steps from header to header and hands each span to a visitor: find_box stops it at the first
 * match, list_boxes lets it run on. read_span loads the bytes under a size limit, and copy_box and
 * read_table both rely on it. Offsets count from the start of the source and ranges exclude their
 * end. A failed read is passed up as an error, while a header that does not parse counts as
 * absent.
 */
#include "src/media/boxes.h"

#include "src/media/media_error.h"

#include <algorithm>
#include <array>

namespace tovix::media {

Maybe<BoxHeader> read_box_header(ByteSource& source, std::uint64_t offset, std::uint64_t end)
{
    // The order matters: with end below offset the unsigned subtraction would wrap to a huge
    // length.
    if (end < offset || end - offset < 8)
        return std::nullopt;
    std::uint64_t remaining = end - offset;
    std::array<std::uint8_t, 8> head;
    TRY(source.read_at(offset, head));
    std::uint32_t size = be32(head.data());
    BoxType type = be32(head.data() + 4);
    if (size == 0)
        return BoxHeader { type, 8, remaining };
    // Size 1 means that the real size follows as 64 bits, which makes the header 16 bytes long; a
    // smaller value could not cover its own header.
    if (size == 1) {
        std::array<std::uint8_t, 8> large;
        TRY(source.read_at(offset + 8, large));
        std::uint64_t largesize = be64(large.data());
        if (largesize < 16)
            return std::nullopt;
        return BoxHeader { type, 16, largesize };
    }
    if (size < 8)
        return std::nullopt;
    return BoxHeader { type, 8, size };
}

namespace {

// A "meta" box is a full box (version and flags first) unless its payload
// opens with a child box header, whose type bytes are printable.
Result<bool> meta_is_full_box(ByteSource& source, std::uint64_t content_start, std::uint64_t end)
{
    // Limited by both the source and the box, so a box cut off by the end of the source is not
    // probed past it.
    std::uint64_t available = std::min<std::uint64_t>(source.length() > content_start ? source.length() - content_start : 0,
        end - content_start);
    if (available < 8)
        return false;
    std::array<std::uint8_t, 8> head;
    TRY(source.read_at(content_start, head));
    // Bytes 4 to 7 decide. In a full box they hold the first child's size, such as 00 00 00 21,
    // which is not printable; otherwise they are a child type such as "hdlr".
    return std::any_of(head.begin() + 4, head.end(), [](std::uint8_t b) { return b < 0x20 || b > 0x7e; });
}

// Walks [start, end) and calls visit(span) for each box until it answers true.
template<typename Visit>
Result<> walk_boxes(ByteSource& source, std::uint64_t start, std::uint64_t end, Visit&& visit)
{
    std::uint64_t p = start;
    while (p < end) {
        auto header = TRY(read_box_header(source, p, end));
        if (!header)
            break;
        // Clamping the size before adding avoids overflow from a huge 64-bit size. With p 100, end
        // 150 and size 80, the box ends at 150.
        std::uint64_t box_end = p + std::min(header->size, end - p);
        std::uint64_t content = std::min(p + header->header_len, box_end);
        if (header->type == "meta"_box && content < box_end && TRY(meta_is_full_box(source, content, box_end)))
            content = std::min(content + 4, box_end);
        if (visit(BoxSpan { p, content, box_end, header->header_len, header->type }))
            break;
        // An accepted header has a size of at least 8, so p always advances and the loop ends.
        p = box_end;
    }
    return {};
}

}

Maybe<BoxSpan> find_box(ByteSource& source, std::uint64_t start, std::uint64_t end, BoxType type)
{
    std::optional<BoxSpan> found;
    TRY(walk_boxes(source, start, end, [&](BoxSpan const& span) {
        if (span.type != type)
            return false;
        found = span;
        return true;
    }));
    return found;
}

Result<std::vector<BoxSpan>> list_boxes(ByteSource& source, std::uint64_t start, std::uint64_t end)
{
    std::vector<BoxSpan> spans;
    TRY(walk_boxes(source, start, end, [&](BoxSpan const& span) {
        spans.push_back(span);
        return false;
    }));
    return spans;
}

Result<Bytes> read_span(ByteSource& source, std::uint64_t start, std::uint64_t end)
{
    // A reversed range counts as empty instead of wrapping.
    std::uint64_t length = end > start ? end - start : 0;
    if (length > max_span_bytes)
        return fail(header_too_large());
    Bytes bytes(length);
    TRY(source.read_at(start, bytes));
    return bytes;
}

Result<Bytes> copy_box(ByteSource& source, BoxSpan const& span)
{
    // Holds the version and flags skipped in a "meta" box and is empty for other types; the old
    // header, 8 or 16 bytes, is left out.
    auto extra = TRY(read_span(source, span.start + span.header_len, span.content_start));
    auto payload = TRY(read_span(source, span.content_start, span.end));
    // Each part is at most 16777216 bytes, so the sum fits the 32-bit size field.
    std::uint64_t size = extra.size() + payload.size() + 8;
    Bytes box(8);
    put_be32(box.data(), static_cast<std::uint32_t>(size));
    put_be32(box.data() + 4, span.type);
    box.insert(box.end(), extra.begin(), extra.end());
    box.insert(box.end(), payload.begin(), payload.end());
    return box;
}

std::optional<BoxSpan> first_of(std::vector<BoxSpan> const& spans, BoxType type)
{
    auto it = std::ranges::find(spans, type, &BoxSpan::type);
    if (it == spans.end())
        return std::nullopt;
    return *it;
}

Maybe<Bytes> read_table(ByteSource& source, std::vector<BoxSpan> const& spans, BoxType type)
{
    auto span = first_of(spans, type);
    // Checked before read_span, which would report an oversized table as an error instead of as
    // absent.
    if (!span || span->payload_size() < 8 || span->payload_size() > max_span_bytes)
        return std::nullopt;
    return TRY(read_span(source, span->content_start, span->end));
}

}
