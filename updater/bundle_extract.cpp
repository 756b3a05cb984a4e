/*
 * Unpacks an in-memory tar below one directory, going through directory descriptors so that each
 * step of a path is checked as it is taken. extract_bundle walks the entries in archive order:
 * checked_components splits and vets the name, open_parent walks down to the innermost parent, and
 * write_all copies the data out. The entry and byte counts run across the whole archive, not per
 * file. The first failure ends the run and leaves what was already written in place, so removing
 * it is up to the caller.
 */
#include "updater/bundle_extract.h"

#include "updater/store_names.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tovix::updater {

namespace {

// archive_read_free also closes the reader, so the early returns need no separate close call.
struct ArchiveCloser {
    void operator()(archive* handle) const { archive_read_free(handle); }
};

// Owns one descriptor, with -1 for none. It can be moved but not copied, so two objects never
// close the same descriptor.
class Fd {
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    Fd(Fd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        // The swap leaves the old descriptor in `other`, whose destructor closes it. In
        // open_parent this closes each outer directory as the walk goes down.
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

HotswapError reader_error(archive* handle)
{
    // libarchive may have no message to give, and building a string from a null pointer is
    // undefined.
    char const* text = archive_error_string(handle);
    return HotswapError::extraction(text ? text : "unreadable archive");
}

// The path's components, or the refusal. "." components are dropped.
Result<std::vector<std::string>, HotswapError> checked_components(std::string const& path)
{
    auto shown = to_utf8_lossy(path);
    if (path.starts_with('/'))
        return fail(HotswapError::extraction("absolute path in archive: " + shown));
    std::vector<std::string> components;
    std::size_t start = 0;
    // Doubled and trailing slashes give empty parts, which are dropped: "a//./b/" becomes "a" and
    // "b". A ".." is refused even where it would stay inside, as in "a/../b".
    while (start <= path.size()) {
        auto end = path.find('/', start);
        auto part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..")
            return fail(HotswapError::extraction("unsafe path component in archive: " + shown));
        if (!part.empty() && part != ".")
            components.push_back(part);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return components;
}

// Opens (making when missing) each parent directory below `root`, never
// following a link; answers the innermost one.
Result<Fd, HotswapError> open_parent(int root, std::vector<std::string> const& components)
{
    // A duplicate, because `current` is closed on the way down while `root` must stay open for the
    // next entry.
    Fd current(::dup(root));
    if (current.get() < 0)
        return fail(HotswapError::io_from_errno(errno));
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        // EEXIST is no error, since earlier entries may share the parent. Whether the existing
        // name is a real directory is settled by the openat below, which fails on a file or a
        // link.
        if (::mkdirat(current.get(), components[i].c_str(), 0777) != 0 && errno != EEXIST)
            return fail(HotswapError::io_from_errno(errno));
        Fd next(::openat(current.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0)
            return fail(HotswapError::io_from_errno(errno));
        current = std::move(next);
    }
    return current;
}

Result<void, HotswapError> write_all(int fd, char const* data, std::size_t size)
{
    // write may take only part of the data, so the loop moves on by what was accepted and repeats
    // a call that a signal interrupted.
    while (size > 0) {
        auto written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail(HotswapError::io_from_errno(errno));
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

}

Result<void, HotswapError> extract_bundle(std::string_view bytes, std::filesystem::path const& directory, ExtractLimits const& limits)
{
    Fd root(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0)
        return fail(HotswapError::io_from_errno(errno));

    std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
    if (!reader)
        return fail(HotswapError::extraction("out of memory"));
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // The reader works on the caller's bytes without copying them, so they must stay valid until
    // it is freed.
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return fail(reader_error(reader.get()));

    std::uint64_t entries = 0;
    std::uint64_t total = 0;
    std::vector<char> buffer(32 * 1024);
    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return fail(reader_error(reader.get()));
        // Every entry counts, even one that is skipped later. With a limit of 64, the 64th entry
        // passes and the 65th is refused.
        if (++entries > limits.max_entries)
            return fail(HotswapError::extraction("too many entries in archive"));
        char const* raw_path = archive_entry_pathname(entry);
        if (!raw_path)
            return fail(HotswapError::extraction("unreadable entry path"));
        auto components = TRY(checked_components(raw_path));
        // A hard link can carry the file type of a regular file, so the type alone does not rule
        // links out.
        bool regular = archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry) && !archive_entry_symlink(entry);
        // "./" names the directory itself: fine for a directory entry, but no file can be written there.
        if (components.empty()) {
            if (regular)
                return fail(HotswapError::extraction("path escapes destination: " + to_utf8_lossy(raw_path)));
            continue;
        }
        // Runs for skipped entries too: a directory entry "a/b/" makes "a" but not "b", which
        // appears once a file below it is unpacked.
        auto parent = TRY(open_parent(root.get(), components));
        if (!regular)
            continue;
        // A name that occurs twice keeps the content of its last entry, because O_TRUNC empties
        // the earlier file. A name already taken by a directory fails here.
        Fd file(::openat(parent.get(), components.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (file.get() < 0)
            return fail(HotswapError::io_from_errno(errno));
        for (;;) {
            auto read = archive_read_data(reader.get(), buffer.data(), buffer.size());
            if (read < 0)
                return fail(reader_error(reader.get()));
            if (read == 0)
                break;
            // Counted from the unpacked data and checked before the write, so no more than the
            // limit reaches the disk, whatever sizes the headers claim.
            total += static_cast<std::uint64_t>(read);
            if (total > limits.max_total_bytes)
                return fail(HotswapError::extraction("archive unpacks to more than " + std::to_string(limits.max_total_bytes) + " bytes"));
            TRY(write_all(file.get(), buffer.data(), static_cast<std::size_t>(read)));
        }
    }
    // The files and their names must be on disk before the directory is
    // renamed into use, or a power loss could leave empty files behind a
    // valid pointer.
    if (::syncfs(root.get()) != 0)
        return fail(HotswapError::io_from_errno(errno));
    return {};
}

}
