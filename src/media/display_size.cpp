/*
 * Works out the size at which a movie's video is shown, reading only the few header bytes it needs
 * from the source. It goes through the track boxes in order, skips those that are not video or
 * give no usable size, and swaps the sides when the track is turned by a quarter. A missing box
 * moves the search on to the next track, while a failed read ends it with the error.
 */
#include "src/media/display_size.h"

#include "src/media/movie.h"

#include <array>

namespace tovix::media {

namespace {

// The coded size of the first sample entry, absent when it has none.
Maybe<DisplaySize> sample_entry_size(ByteSource& source, BoxSpan const& mdia)
{
    auto stbl = TRY(find_stbl(source, mdia));
    if (!stbl)
        return std::nullopt;
    auto stsd = TRY(find_box_in(source, *stbl, "stsd"_box));
    // The 8 bytes are version, flags and entry count; the sample entries start after them.
    if (!stsd || stsd->content_start + 8 > stsd->end)
        return std::nullopt;
    auto entries = TRY(list_boxes(source, stsd->content_start + 8, stsd->end));
    // Width and height take bytes 24 to 27 of the entry's payload, so 28 is the least that holds
    // both.
    if (entries.empty() || entries[0].payload_size() < 28)
        return std::nullopt;
    std::array<std::uint8_t, 4> size;
    TRY(source.read_at(entries[0].content_start + 24, size));
    std::uint32_t width = be16(size.data()), height = be16(size.data() + 2);
    if (width == 0 || height == 0)
        return std::nullopt;
    return DisplaySize { width, height };
}

}

Maybe<DisplaySize> video_display_size(ByteSource& source, std::vector<BoxSpan> const& moov_children)
{
    for (auto const& trak : moov_children) {
        if (trak.type != "trak"_box)
            continue;
        auto mdia = TRY(find_box_in(source, trak, "mdia"_box));
        if (!mdia || TRY(read_handler(source, *mdia)) != "vide"_box)
            continue;
        auto size = TRY(sample_entry_size(source, *mdia));
        if (!size)
            continue;
        // A 1920 by 1080 track turned by 90 or 270 degrees shows as 1080 by 1920.
        if (TRY(is_quarter_turned(source, trak)))
            std::swap(size->width, size->height);
        return size;
    }
    return std::nullopt;
}

}
