#pragma once

// The image cache on disk, kept across runs in "media-cache": one file per
// key, named by the SHA-256 of the key, holding
//   u16 big-endian n | n bytes content type | body.
// Files appear under their final name only when complete (written to a
// unique ".tmp" name, flushed to the disk, then renamed); the folder is 0700
// and its files 0600: they hold the member's pictures. Blocking; not thread-safe (the proxy's
// disk slot guards it).

#include "src/media_proxy/range_answers.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

namespace tovix::media {

class DiskCache {
public:
    static constexpr uint64_t default_limit = 268435456;
    static constexpr uint64_t largest_body = 4194304;

    // Creates base/"media-cache" when missing and indexes its files; removes
    // the temporaries of writers that were killed.
    static std::expected<DiskCache, std::error_code> open(std::filesystem::path const& base, uint64_t limit = default_limit);

    static bool admits(MediaBody const&);
    static std::string file_name(std::string_view key);

    std::optional<MediaBody> read(std::string_view key);
    // A failed write leaves no file behind and the index as it was.
    std::error_code write(std::string_view key, MediaBody const&);
    void clear();

    std::filesystem::path const& dir() const { return m_dir; }
    uint64_t total() const { return m_total; }

private:
    DiskCache(std::filesystem::path dir, uint64_t limit)
        : m_dir(std::move(dir))
        , m_limit(limit)
    {
    }
    void evict();

    std::filesystem::path m_dir;
    uint64_t m_limit;
    std::map<std::string, uint64_t> m_index;
    uint64_t m_total { 0 };
};

}
