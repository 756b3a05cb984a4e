/*
 * Keeps media bodies in memory in two size classes, each with its own byte total and limit, and
 * evicts the least recently used entry of a class that overflows. Lookups and inserts stamp
 * entries from one shared counter.
 */
#include "src/media_proxy/memory_cache.h"

namespace tovix::media {

namespace {

uint64_t size_of(MediaBody const& media) { return media.body ? media.body->size() : 0; }

}

std::optional<MediaBody> MemoryCache::lookup(std::string const& key)
{
    ++m_counter;
    auto found = m_entries.find(key);
    if (found == m_entries.end())
        return std::nullopt;
    found->second.last_use = m_counter;
    return found->second.media;
}

void MemoryCache::insert(std::string const& key, MediaBody entry)
{
    uint64_t const size = size_of(entry);
    // Returning before the old entry is touched means an oversized body leaves any cached one in
    // place.
    if (size > largest_body)
        return;
    ++m_counter;
    if (auto old = m_entries.find(key); old != m_entries.end()) {
        // The old body may belong to the other class, so its own size picks the total.
        total_for(size_of(old->second.media)) -= size_of(old->second.media);
        m_entries.erase(old);
    }
    total_for(size) += size;
    m_entries.insert_or_assign(key, Entry { std::move(entry), m_counter });
    bool const large = is_large(size);
    while (total_for(size) > class_limit) {
        auto oldest = m_entries.end();
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            // Evicting from the other class would not lower this total.
            if (is_large(size_of(it->second.media)) != large)
                continue;
            if (oldest == m_entries.end() || it->second.last_use < oldest->second.last_use)
                oldest = it;
        }
        if (oldest == m_entries.end())
            break;
        total_for(size) -= size_of(oldest->second.media);
        m_entries.erase(oldest);
    }
}

void MemoryCache::clear()
{
    m_entries.clear();
    m_small_bytes = 0;
    m_large_bytes = 0;
}

}
