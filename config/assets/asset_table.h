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

// The front end as built into the program: every file is one complete brotli
// stream inside one blob, found by exact key. Entries are sorted by key (byte
// order), which the generator guarantees; lookup is a binary search. Files
// stay compressed and are decoded again on every get.
class AssetTable final : public AssetProvider {
public:
    AssetTable(std::span<AssetEntry const> sorted_entries, std::span<std::uint8_t const> blob);

    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;

    AssetEntry const* find(std::string_view key) const;
    std::span<AssetEntry const> entries() const { return m_entries; }
    std::span<std::uint8_t const> compressed(AssetEntry const& entry) const;

private:
    std::span<AssetEntry const> m_entries;
    std::span<std::uint8_t const> m_blob;
};

// Decodes one complete brotli stream; nothing on a decoding error or a stream
// that ends early.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<std::uint8_t const> stream);

// The table generated from the front end's build output at build time.
AssetTable const& embedded_asset_table();

}
