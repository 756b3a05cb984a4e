#pragma once

// The registry of exportable table parts that the export and the import
// share, in archive order, and the category lists of format version 2.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::backup {

inline constexpr int archive_version = 2;
inline constexpr std::string_view product_word = "tovix";
inline constexpr std::string_view favorites_category = "favorites";

struct MediaColumn {
    std::string_view name;
    // Readers look here when `name` is missing or null; never written.
    std::string_view base64_name;
    // An unresolvable file drops the whole row instead of writing null.
    bool required = false;
};

struct TableFilter {
    std::string_view label;
    std::string_view where_clause;
    // Older archives kept this part under the bare table name.
    bool reads_legacy_entry = false;
};

struct BackupTable {
    std::string_view table;
    std::string_view key_column;
    std::string_view category;
    std::vector<std::string_view> columns;
    std::vector<MediaColumn> media_columns;
    std::optional<TableFilter> filter;

    std::string export_name() const;
    // "tables/<export name>.jsonl"
    std::string entry_name() const;
    std::string order_key() const;
    MediaColumn const* media_column(std::string_view column) const;
};

std::span<BackupTable const> backup_tables();

// The records whose category is requested, in registry order, each once.
std::vector<BackupTable const*> select_tables(std::span<std::string const> categories);

std::span<std::string_view const> default_categories();
// The names of `categories` an archive of another application may restore,
// in their order, repetitions kept.
std::vector<std::string> backup_categories(std::span<std::string const> categories);

}
