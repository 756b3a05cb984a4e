/*
 * Opens byte buffers and files as sequential readers and hashes what they yield. Readers are
 * stacked: for a file, a size limit sits innermost, a length check around it and progress
 * reporting outermost, and a read of zero bytes travels up through them as the end of input. The
 * sources keep no read position, so each open starts at the first byte, and hashing uses a reader
 * of its own that reports no progress.
 */
#include "tovix-api/src/stream/body_source.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace tovix::api {

namespace {

constexpr size_t read_step = 65536;

IoError errno_error(int code)
{
    return IoError { code == EINTR ? IoError::Category::Interrupted : IoError::Category::Other, std::strerror(code) };
}

class BytesReader final : public BodyReader {
public:
    explicit BytesReader(std::shared_ptr<std::string const> bytes)
        : m_bytes(std::move(bytes))
    {
    }

    IoResult<size_t> read(std::span<uint8_t> buffer) override
    {
        // The offset never passes the size, so the subtraction cannot wrap; at the end n is 0.
        size_t const n = std::min(buffer.size(), m_bytes->size() - m_offset);
        std::memcpy(buffer.data(), m_bytes->data() + m_offset, n);
        m_offset += n;
        return n;
    }

private:
    std::shared_ptr<std::string const> m_bytes;
    size_t m_offset { 0 };
};

// A file read up to a limit: a file that grew is read only to its recorded size.
class LimitedFileReader final : public BodyReader {
public:
    // Takes ownership of the descriptor, which the destructor closes.
    LimitedFileReader(int fd, uint64_t limit)
        : m_fd(fd)
        , m_limit(limit)
    {
    }
    ~LimitedFileReader() override { ::close(m_fd); }

    IoResult<size_t> read(std::span<uint8_t> buffer) override
    {
        // The minimum is taken in 64 bits before narrowing, so a limit too large for size_t is not
        // cut off; the result never exceeds the buffer.
        size_t const want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), m_limit));
        if (want == 0)
            return 0;
        ssize_t const n = ::read(m_fd, buffer.data(), want);
        if (n < 0)
            return std::unexpected(errno_error(errno));
        m_limit -= static_cast<uint64_t>(n);
        return static_cast<size_t>(n);
    }

private:
    int m_fd;
    uint64_t m_limit;
};

}

ProgressReader::ProgressReader(std::unique_ptr<BodyReader> inner, ProgressCallback callback)
    : m_inner(std::move(inner))
    , m_callback(std::move(callback))
{
}

IoResult<size_t> ProgressReader::read(std::span<uint8_t> buffer)
{
    auto n = m_inner->read(buffer);
    if (!n)
        return n;
    m_total += *n;
    // With reads of 100000 bytes the first report comes at 300000. The next is due 262144 bytes
    // after that total, not at a multiple of the step, so it comes at 600000.
    if (*n == 0 || m_total - m_reported >= progress_step_bytes) {
        m_reported = m_total;
        m_callback(m_total);
    }
    return n;
}

IoResult<Sha256Digest> sha256_of_reader(std::unique_ptr<BodyReader> reader)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return std::unexpected(IoError { IoError::Category::Other, "SHA-256 is not available" });
    std::vector<uint8_t> buffer(read_step);
    for (;;) {
        auto n = reader->read(buffer);
        // Any read error, Interrupted included, ends the hashing and drops the partial state.
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            break;
        EVP_DigestUpdate(context.get(), buffer.data(), *n);
    }
    Sha256Digest digest {};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &size);
    return digest;
}

ExactLengthReader::ExactLengthReader(std::unique_ptr<BodyReader> inner, uint64_t expected)
    : m_inner(std::move(inner))
    , m_expected(expected)
{
}

IoResult<size_t> ExactLengthReader::read(std::span<uint8_t> buffer)
{
    auto n = m_inner->read(buffer);
    if (!n)
        return n;
    // Zero bytes before the expected count means the file shrank: with 1000 recorded, reads of 600
    // and then 0 fail here. An empty buffer also reads as zero, so callers must pass room for at
    // least one byte.
    if (*n == 0 && m_count != m_expected)
        return std::unexpected(IoError { IoError::Category::UnexpectedEof, "That file changed while it was uploading" });
    m_count += *n;
    return n;
}

BytesBodySource::BytesBodySource(std::shared_ptr<std::string const> bytes, ProgressCallback progress)
    : m_bytes(std::move(bytes))
    , m_progress(std::move(progress))
{
}

IoResult<std::unique_ptr<BodyReader>> BytesBodySource::open() const
{
    std::unique_ptr<BodyReader> reader = std::make_unique<BytesReader>(m_bytes);
    // Progress is optional, and calling an empty std::function would throw.
    if (m_progress)
        reader = std::make_unique<ProgressReader>(std::move(reader), m_progress);
    return reader;
}

IoResult<Sha256Digest> BytesBodySource::digest() const
{
    return sha256_of_reader(std::make_unique<BytesReader>(m_bytes));
}

FileBodySource::FileBodySource(std::string path, uint64_t recorded_size, ProgressCallback progress)
    : m_path(std::move(path))
    , m_size(recorded_size)
    , m_progress(std::move(progress))
{
}

IoResult<std::unique_ptr<BodyReader>> FileBodySource::open_reader(bool with_progress) const
{
    int const fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno_error(errno));
    // Both layers get the recorded size: the inner one hides bytes added since, the outer one
    // notices missing ones.
    std::unique_ptr<BodyReader> reader = std::make_unique<ExactLengthReader>(std::make_unique<LimitedFileReader>(fd, m_size), m_size);
    if (with_progress && m_progress)
        reader = std::make_unique<ProgressReader>(std::move(reader), m_progress);
    return reader;
}

IoResult<std::unique_ptr<BodyReader>> FileBodySource::open() const
{
    return open_reader(true);
}

IoResult<Sha256Digest> FileBodySource::digest() const
{
    // Without this the bytes hashed would be reported as if they were part of the upload.
    auto reader = open_reader(false);
    if (!reader)
        return std::unexpected(reader.error());
    return sha256_of_reader(std::move(*reader));
}

}
