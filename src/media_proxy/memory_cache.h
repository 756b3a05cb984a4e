#pragma once

// Whole media bodies kept in memory, in two size classes (small bodies are
// never pushed out by large ones), least recently used first out. Not
// thread-safe: MediaProxy guards it.

#include "src/media_proxy/range_answers.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tovix::media {

class MemoryCache {
public:
    static constexpr uint64_t largest_body = 16777216;
    static constexpr uint64_t small_body = 131072;
    static constexpr uint64_t class_limit = 33554432;

    std::optional<MediaBody> lookup(std::string const& key);
    void insert(std::string const& key, MediaBody entry);
    void clear();

    uint64_t small_bytes() const { return m_small_bytes; }
    uint64_t large_bytes() const { return m_large_bytes; }
    bool contains(std::string const& key) const { return m_entries.contains(key); }

private:
    struct Entry {
        MediaBody media;
        uint64_t last_use { 0 };
    };
    static bool is_large(uint64_t size) { return size > small_body; }
    uint64_t& total_for(uint64_t size) { return is_large(size) ? m_large_bytes : m_small_bytes; }

    std::map<std::string, Entry, std::less<>> m_entries;
    uint64_t m_counter { 0 };
    uint64_t m_small_bytes { 0 };
    uint64_t m_large_bytes { 0 };
};

}
