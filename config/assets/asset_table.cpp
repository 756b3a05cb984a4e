/*
 * Serves files from a compressed table: get finds the entry by binary search, cuts its bytes out
 * of the blob and decodes them, so an unknown key and a broken stream both come back as nullopt.
 * The table keeps spans only, so the arrays given to its constructor must outlive it. Files and
 * page hashes must both be sorted by key for the searches to work.
 */
#include "config/assets/asset_table.h"

#include <algorithm>
#include <brotli/decode.h>
#include <memory>

namespace tovix::config {

AssetTable::AssetTable(std::span<AssetEntry const> sorted_entries, std::span<std::uint8_t const> blob,
    std::span<std::string_view const> global_hashes, std::span<PageHashes const> page_hashes)
    : m_entries(sorted_entries)
    , m_blob(blob)
    , m_global_hashes(global_hashes)
    , m_page_hashes(page_hashes)
{
}

std::vector<CspHashEntry> AssetTable::csp_hashes(std::string_view page_key) const
{
    std::vector<CspHashEntry> hashes;
    for (auto source : m_global_hashes)
        hashes.push_back({ CspHashKind::Script, std::string(source) });
    auto page = std::lower_bound(m_page_hashes.begin(), m_page_hashes.end(), page_key,
        [](PageHashes const& entry, std::string_view key) { return entry.key < key; });
    // lower_bound stops at the first key not below page_key, which may belong to another page; a
    // page without an entry gets the global hashes alone.
    if (page != m_page_hashes.end() && page->key == page_key) {
        for (auto source : page->sources)
            hashes.push_back({ CspHashKind::Script, std::string(source) });
    }
    return hashes;
}

AssetEntry const* AssetTable::find(std::string_view key) const
{
    auto it = std::lower_bound(m_entries.begin(), m_entries.end(), key,
        [](AssetEntry const& entry, std::string_view k) { return entry.key < k; });
    if (it == m_entries.end() || it->key != key)
        return nullptr;
    return &*it;
}

std::span<std::uint8_t const> AssetTable::compressed(AssetEntry const& entry) const
{
    // An entry that points outside the blob is treated as empty rather than
    // read out of bounds; the generator never writes one.
    if (entry.offset > m_blob.size() || entry.size > m_blob.size() - entry.offset)
        return {};
    // The offset was compared first, so the subtraction cannot wrap, whereas offset + size could
    // in 32 bits.
    return m_blob.subspan(entry.offset, entry.size);
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const
{
    auto const* entry = find(key);
    if (!entry)
        return std::nullopt;
    return brotli_decompress(compressed(*entry));
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<std::uint8_t const> stream)
{
    constexpr std::size_t step = 4096;
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder)
        return std::nullopt;

    std::vector<std::uint8_t> out;
    out.reserve(stream.size());
    std::uint8_t buffer[step];
    std::size_t consumed = 0;
    while (true) {
        std::size_t available_in = std::min(step, stream.size() - consumed);
        std::uint8_t const* next_in = stream.data() + consumed;
        std::size_t const offered = available_in;
        std::size_t available_out = step;
        std::uint8_t* next_out = buffer;
        auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // The decoder lowers available_in by what it took; bytes it left are offered again in the
        // next round.
        consumed += offered - available_in;
        out.insert(out.end(), buffer, next_out);
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after the end of the stream mean the entry is not one stream.
            if (consumed != stream.size())
                return std::nullopt;
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            // All input is used up and the stream still wants more, so it is cut short. An empty
            // span, which compressed gives for an entry outside the blob, ends here too.
            if (consumed == stream.size())
                return std::nullopt;
            break;
        // The output buffer is full: the next round starts with an empty one, so 10000 decoded
        // bytes take at least three rounds.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            break;
        case BROTLI_DECODER_RESULT_ERROR:
            return std::nullopt;
        }
    }
}

}
