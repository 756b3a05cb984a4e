#pragma once

#include "config/assets/asset_provider.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace tovix::config {

// One file of the table: its key and where its brotli stream lies in the blob.
struct AssetEntry {
    std::string_view key;
    std::uint32_t offset;
    std::uint32_t size;
};

// The script hashes of one HTML page's inline scripts.
struct PageHashes {
    std::string_view key;
    std::span<std::string_view const> sources;
};

// The front end as built into the program: every file is one complete brotli
// stream inside one blob, found by exact key. Entries are sorted by key (byte
// order), which the generator guarantees; lookup is a binary search. Files
// stay compressed and are decoded again on every get. Beside the files the
// table holds the script hashes of the build: one for every JavaScript file
// (sorted by source text) and, per HTML page, those of its inline scripts
// (pages sorted by key).
class AssetTable final : public AssetProvider {
public:
    AssetTable(std::span<AssetEntry const> sorted_entries, std::span<std::uint8_t const> blob,
        std::span<std::string_view const> global_hashes = {}, std::span<PageHashes const> page_hashes = {});

    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;
    std::vector<CspHashEntry> csp_hashes(std::string_view page_key) const override;

    AssetEntry const* find(std::string_view key) const;
    std::span<AssetEntry const> entries() const { return m_entries; }
    std::span<std::uint8_t const> compressed(AssetEntry const& entry) const;

private:
    std::span<AssetEntry const> m_entries;
    std::span<std::uint8_t const> m_blob;
    std::span<std::string_view const> m_global_hashes;
    std::span<PageHashes const> m_page_hashes;
};

// Decodes one complete brotli stream; nothing on a decoding error or a stream
// that ends early.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<std::uint8_t const> stream);

// The table generated from the front end's build output at build time.
AssetTable const& embedded_asset_table();

}
