/*
 * Turns the raw sample tables of an MP4 track into a list of samples. parse_sample_times comes
 * first, since it creates the list with times and sync marks; place_samples then fills in offsets
 * and sizes on that same list. Counts are checked against the payload before entries are read, and
 * a table that contradicts another makes the call fail. The payloads start at the version byte,
 * without the box header.
 */
#include "src/media/sample_tables.h"

#include <algorithm>

namespace tovix::media {

namespace {

// The entry count at 4 and whether count entries of entry_size fit from 8.
std::optional<std::uint32_t> entry_count(ByteView payload, std::uint64_t entry_size)
{
    if (payload.size() < 8)
        return std::nullopt;
    std::uint32_t count = be32(payload.data() + 4);
    // Dividing the room instead of multiplying the count avoids overflow: 24 bytes with entries of
    // 8 leave room for (24 - 8) / 8 = 2.
    if ((payload.size() - 8) / entry_size < count)
        return std::nullopt;
    return count;
}

}

std::optional<std::vector<Mp4Sample>> parse_sample_times(ByteView stts, std::optional<ByteView> ctts,
    std::optional<ByteView> stss, SampleBudget& budget)
{
    auto entries = entry_count(stts, 8);
    if (!entries)
        return std::nullopt;
    // The samples are counted before any are allocated, because a single 8-byte entry can claim
    // billions of them. The sum is tested after each entry against the track's cap or what is left
    // of the shared budget, whichever is smaller.
    std::uint64_t limit = std::min(max_track_samples, budget.left());
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < *entries; ++i) {
        total += be32(stts.data() + 8 + 8 * i);
        if (total > limit)
            return std::nullopt;
    }
    std::vector<Mp4Sample> samples;
    samples.reserve(total);
    std::uint64_t time = 0;
    for (std::uint32_t i = 0; i < *entries; ++i) {
        std::uint32_t count = be32(stts.data() + 8 + 8 * i);
        std::uint32_t delta = be32(stts.data() + 12 + 8 * i);
        // Each entry is a run: 3 samples of 1000 and then 1 of 500 give decode times 0, 1000, 2000
        // and 3000.
        for (std::uint32_t k = 0; k < count; ++k) {
            samples.push_back(Mp4Sample { .decode_time = time, .duration = delta });
            time += delta;
        }
    }
    if (ctts) {
        auto ctts_entries = entry_count(*ctts, 8);
        if (!ctts_entries)
            return std::nullopt;
        // Version 1 stores signed offsets: 0xFFFFFC18 is -1000 there, but 4294966296 in version 0.
        bool is_signed = (*ctts)[0] == 1;
        std::uint64_t next = 0;
        for (std::uint32_t i = 0; i < *ctts_entries; ++i) {
            std::uint32_t count = be32(ctts->data() + 8 + 8 * i);
            std::uint32_t raw = be32(ctts->data() + 12 + 8 * i);
            std::int64_t offset = is_signed ? std::int64_t(std::int32_t(raw)) : std::int64_t(raw);
            // next never passes the sample count, so the subtraction cannot wrap. Runs that cover
            // fewer samples are accepted, and the rest keep their initial offset.
            if (count > samples.size() - next)
                return std::nullopt;
            for (std::uint32_t k = 0; k < count; ++k)
                samples[next++].composition_offset = offset;
        }
    }
    // Without an stss the samples keep the sync value they were created with. With one, all are
    // cleared first and only the listed ones set.
    if (stss) {
        for (auto& sample : samples)
            sample.sync = false;
        auto sync_entries = entry_count(*stss, 4);
        if (!sync_entries)
            return std::nullopt;
        for (std::uint32_t i = 0; i < *sync_entries; ++i) {
            std::uint32_t number = be32(stss->data() + 8 + 4 * i);
            // Sample numbers start at 1, so 0 would index before the first sample.
            if (number == 0 || number > samples.size())
                return std::nullopt;
            samples[number - 1].sync = true;
        }
    }
    // Charged only on success; a track that fails leaves the budget as it was.
    budget.take(samples.size());
    return samples;
}

std::optional<SampleSizes> parse_sample_sizes(ByteView stsz, std::uint64_t sample_count)
{
    if (stsz.size() < 12)
        return std::nullopt;
    SampleSizes sizes;
    sizes.m_fixed = be32(stsz.data() + 4);
    sizes.m_count = be32(stsz.data() + 8);
    if (sizes.m_count != sample_count)
        return std::nullopt;
    // A fixed size of 0 means each sample has its own 4-byte entry. m_table points into stsz
    // without copying, so the payload must outlive the returned sizes.
    if (sizes.m_fixed == 0) {
        if ((stsz.size() - 12) / 4 < sizes.m_count)
            return std::nullopt;
        sizes.m_table = stsz.data() + 12;
    }
    return sizes;
}

// Walks the chunks in order and lays their samples back to back from each chunk's offset.
// offset_width is the size of an offset entry: 8 reads 64-bit values, otherwise 32-bit ones are
// read. On false, the first samples may already carry new offsets and sizes.
bool place_samples(ByteView stsz, ByteView stsc, ByteView chunk_offsets, unsigned offset_width,
    std::vector<Mp4Sample>& samples, std::uint64_t file_length)
{
    auto sizes = parse_sample_sizes(stsz, samples.size());
    if (!sizes)
        return false;
    auto stsc_entries = entry_count(stsc, 12);
    if (!stsc_entries)
        return false;
    for (std::uint32_t i = 0; i < *stsc_entries; ++i) {
        // Every run of chunks must use sample description 1.
        if (be32(stsc.data() + 16 + 12 * i) != 1)
            return false;
    }
    auto chunks = entry_count(chunk_offsets, offset_width);
    if (!chunks)
        return false;

    std::uint64_t per_chunk = 0;
    std::uint32_t next_entry = 0;
    std::uint64_t placed = 0;
    for (std::uint64_t chunk = 1; chunk <= *chunks && placed < samples.size(); ++chunk) {
        // An entry holds from its first chunk until the next entry's: with (1, 3 samples) and (5,
        // 2 samples), chunks 1 to 4 hold 3 each and later ones 2. Chunks before the first entry
        // hold none.
        while (next_entry < *stsc_entries && be32(stsc.data() + 8 + 12 * next_entry) <= chunk) {
            per_chunk = be32(stsc.data() + 12 + 12 * next_entry);
            ++next_entry;
        }
        std::uint8_t const* entry = chunk_offsets.data() + 8 + offset_width * (chunk - 1);
        std::uint64_t position = offset_width == 8 ? be64(entry) : be32(entry);
        for (std::uint64_t k = 0; k < per_chunk && placed < samples.size(); ++k) {
            std::uint32_t size = (*sizes)[placed];
            // Compared by subtraction, so a huge offset cannot overflow position + size and slip
            // under the file length.
            if (position > file_length || file_length - position < size)
                return false;
            samples[placed].offset = position;
            samples[placed].size = size;
            position += size;
            ++placed;
        }
    }
    // False when the chunks run out before the samples do; chunks left over are ignored.
    return placed == samples.size();
}

}
