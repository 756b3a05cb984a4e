/*
 * Keeps fetched images as files and tracks their sizes in memory. Opening the cache scans the
 * folder into m_index, and m_total stays the sum of that map through every write, eviction and
 * clear. A write builds a temporary, renames it into place, then updates the index and evicts if
 * the limit is passed. A read goes straight to the file without consulting the index, and
 * refreshes the modification time that eviction sorts by.
 */
#include "src/media_proxy/disk_cache.h"

#include "src/media_proxy/private_files.h"
#include "tovix-api/src/signing/request_signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <vector>

namespace tovix::media {

namespace fs = std::filesystem;

std::expected<DiskCache, std::error_code> DiskCache::open(fs::path const& base, uint64_t limit)
{
    DiskCache cache(base / "media-cache", limit);
    if (auto error = create_private_dirs(cache.m_dir))
        return std::unexpected(error);
    std::error_code error;
    for (fs::directory_iterator it(cache.m_dir, error), end; !error && it != end; it.increment(error)) {
        auto status = it->symlink_status(error);
        if (error)
            return std::unexpected(error);
        // symlink_status does not follow links, so links and subfolders are neither indexed nor
        // counted towards the limit.
        if (!fs::is_regular_file(status))
            continue;
        auto name = it->path().filename().string();
        // A write that was killed leaves its temporary behind; it never
        // becomes an entry.
        if (name.ends_with(".tmp")) {
            // A temporary not judged abandoned stays on disk, but either way it is kept out of the
            // index and the total.
            if (is_abandoned_temporary(name, ".tmp"))
                ::unlink(it->path().c_str());
            continue;
        }
        auto size = it->file_size(error);
        if (error)
            return std::unexpected(error);
        cache.m_index[name] = size;
        cache.m_total += size;
    }
    if (error)
        return std::unexpected(error);
    return cache;
}

bool DiskCache::admits(MediaBody const& media)
{
    return media.body && media.body->size() <= largest_body && media.content_type && media.content_type->starts_with("image/");
}

// Each byte becomes two lowercase hex digits, high half first: 0xa7 gives "a7". The 32-byte digest
// makes a 64-character name, so no slash in a key reaches the path.
std::string DiskCache::file_name(std::string_view key)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string name;
    for (unsigned char byte : api::sha256(key)) {
        name += digits[byte >> 4];
        name += digits[byte & 0xf];
    }
    return name;
}

std::optional<MediaBody> DiskCache::read(std::string_view key)
{
    auto path = m_dir / file_name(key);
    // Opened for writing too: a file this run could not replace is no hit.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        content.append(buffer, static_cast<size_t>(got));
    }
    // The eviction order follows the last use of each file.
    ::futimens(fd, nullptr);
    ::close(fd);
    // A file too short for its length prefix, or for the type that prefix announces, counts as a
    // miss.
    if (content.size() < 2)
        return std::nullopt;
    // Bytes 0x01 0x02 give 1 * 256 + 2 = 258. The casts keep a byte above 0x7f from turning
    // negative before the shift.
    size_t const n = (static_cast<unsigned char>(content[0]) << 8) | static_cast<unsigned char>(content[1]);
    if (content.size() < 2 + n)
        return std::nullopt;
    MediaBody media;
    if (n > 0)
        media.content_type = content.substr(2, n);
    media.body = std::make_shared<std::string const>(content.substr(2 + n));
    return media;
}

std::error_code DiskCache::write(std::string_view key, MediaBody const& media)
{
    if (!admits(media))
        return {};
    std::string const name = file_name(key);
    auto const path = m_dir / name;
    // The length prefix has 16 bits, so the type is cut to the largest size it can state.
    // "image/png" is stored as 0x00 0x09 and nine characters, an 11-byte head.
    std::string type = media.content_type->substr(0, 65535);
    std::string head;
    head += static_cast<char>((type.size() >> 8) & 0xff);
    head += static_cast<char>(type.size() & 0xff);
    head += type;
    auto const temporary = unique_temporary_path(path, ".tmp");
    // The error arrives already built from errno, so the unlink here cannot overwrite the cause
    // being reported.
    auto failed = [&](std::error_code error) {
        ::unlink(temporary.c_str());
        return error;
    };
    int fd = create_private_file(temporary);
    if (fd < 0)
        return failed({ errno, std::generic_category() });
    auto error = write_all(fd, head);
    if (!error)
        error = write_all(fd, *media.body);
    // The bytes reach the disk before the name does: after a power loss the
    // entry is the old picture or the new one, never a torn one.
    if (!error && ::fsync(fd) != 0)
        error = { errno, std::generic_category() };
    // Close runs even after an earlier error, to release the descriptor, but its own error counts
    // only if none came before.
    if (::close(fd) != 0 && !error)
        error = { errno, std::generic_category() };
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = { errno, std::generic_category() };
    if (error)
        return failed(error);
    flush_directory(m_dir);
    uint64_t const size = head.size() + media.body->size();
    // A replaced entry gives back its old size first: with a total of 100, rewriting a 30-byte
    // entry as 50 bytes gives 120, not 150.
    if (auto old = m_index.find(name); old != m_index.end())
        m_total -= old->second;
    m_index[name] = size;
    m_total += size;
    if (m_total > m_limit)
        evict();
    return {};
}

// Drops the least recently used files until the total is back within the limit. Times come from
// the files themselves, so the order survives a restart.
void DiskCache::evict()
{
    struct Candidate {
        struct timespec modified;
        std::string name;
        uint64_t size;
    };
    std::vector<Candidate> candidates;
    for (auto const& [name, size] : m_index) {
        struct stat info {};
        if (::lstat((m_dir / name).c_str(), &info) != 0)
            continue;
        candidates.push_back({ info.st_mtim, name, size });
    }
    // Oldest first, down to the nanosecond; equal times fall back to the name, which keeps the
    // order deterministic.
    std::sort(candidates.begin(), candidates.end(), [](Candidate const& a, Candidate const& b) {
        if (a.modified.tv_sec != b.modified.tv_sec)
            return a.modified.tv_sec < b.modified.tv_sec;
        if (a.modified.tv_nsec != b.modified.tv_nsec)
            return a.modified.tv_nsec < b.modified.tv_nsec;
        if (a.name != b.name)
            return a.name < b.name;
        return a.size < b.size;
    });
    for (auto const& candidate : candidates) {
        if (m_total <= m_limit)
            break;
        ::unlink((m_dir / candidate.name).c_str());
        m_index.erase(candidate.name);
        m_total -= candidate.size;
    }
}

void DiskCache::clear()
{
    // The whole folder goes, temporaries included, and is created again so that later writes have
    // somewhere to go.
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
    (void)create_private_dirs(m_dir);
    m_index.clear();
    m_total = 0;
}

}
