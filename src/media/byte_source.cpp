/*
 * Serves exact-length reads at an offset from memory, from a file descriptor, or through a small
 * read-ahead buffer over another source. A read either fills the whole span or fails; a range that
 * runs past the end gives the end-of-data error. The file source loops over pread, so it needs no
 * shared file position, and the buffered source refills by calling read_at on the source it wraps.
 * The buffer and its start offset must change together, because each later small read trusts them
 * as a pair.
 */
#include "src/media/byte_source.h"

#include "src/media/media_error.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovix::media {

Result<> BufferSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out)
{
    // The offset is checked first so that the subtraction cannot wrap; adding offset and size
    // instead could overflow for huge offsets.
    if (offset > m_bytes.size() || m_bytes.size() - offset < out.size())
        return fail(end_of_data());
    if (!out.empty())
        std::memcpy(out.data(), m_bytes.data() + offset, out.size());
    return {};
}

Result<std::unique_ptr<FileSource>> FileSource::open(std::filesystem::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(os_error(errno));
    struct stat info;
    if (fstat(fd, &info) != 0) {
        // Saved before close, which may overwrite errno.
        int error = errno;
        ::close(fd);
        return fail(os_error(error));
    }
    return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<std::uint64_t>(info.st_size)));
}

FileSource::~FileSource()
{
    ::close(m_fd);
}

Result<> FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out)
{
    std::size_t done = 0;
    while (done < out.size()) {
        // off_t is signed, so an offset above INT64_MAX cannot be handed to pread and counts as
        // past the end.
        if (offset + done > static_cast<std::uint64_t>(INT64_MAX))
            return fail(end_of_data());
        ssize_t n = ::pread(m_fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(os_error(errno));
        }
        // pread gives zero at the end of the file, which can come before the length recorded at
        // open if the file has shrunk.
        if (n == 0)
            return fail(end_of_data());
        done += static_cast<std::size_t>(n);
        m_bytes_read += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<> BufferedSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out)
{
    if (out.size() >= buffer_bytes)
        return m_source.read_at(offset, out);
    // With m_start 1000 and 8192 bytes held, 16 bytes at 9180 begin inside but only 12 remain, so
    // the buffer is refilled from 9180.
    bool inside = offset >= m_start && offset - m_start <= m_buffer.size() && m_buffer.size() - (offset - m_start) >= out.size();
    if (!inside) {
        if (offset >= length() || length() - offset < out.size())
            return fail(end_of_data());
        m_buffer.resize(std::size_t(std::min<std::uint64_t>(buffer_bytes, length() - offset)));
        m_start = offset;
        if (auto read = m_source.read_at(offset, m_buffer); !read) {
            // The resized buffer may hold bytes that were never read; emptying it makes the next
            // small read fetch again.
            m_buffer.clear();
            return read;
        }
    }
    if (!out.empty())
        std::memcpy(out.data(), m_buffer.data() + (offset - m_start), out.size());
    return {};
}

}
