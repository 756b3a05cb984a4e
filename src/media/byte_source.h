#pragma once

// Random-access bytes that the MP4 readers walk: a buffer in memory or a file
// read by offset. Both answer "failed to fill whole buffer" for bytes past
// their end, so one walker serves both.

#include "runtime/result.h"
#include "src/media/big_endian.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace tovix::media {

using Bytes = std::vector<std::uint8_t>;

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t length() const = 0;
    // Exactly out.size() bytes from offset.
    [[nodiscard]] virtual Result<> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

class BufferSource final : public ByteSource {
public:
    explicit BufferSource(ByteView bytes)
        : m_bytes(bytes)
    {
    }
    std::uint64_t length() const override { return m_bytes.size(); }
    Result<> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    ByteView bytes() const { return m_bytes; }

private:
    ByteView m_bytes;
};

// Owns its descriptor; one thread at a time. Interrupted reads are retried.
class FileSource final : public ByteSource {
public:
    [[nodiscard]] static Result<std::unique_ptr<FileSource>> open(std::filesystem::path const&);
    ~FileSource() override;
    FileSource(FileSource const&) = delete;
    FileSource& operator=(FileSource const&) = delete;

    std::uint64_t length() const override { return m_length; }
    Result<> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    // Bytes fetched from the file so far (how little planning reads).
    std::uint64_t bytes_read() const { return m_bytes_read; }

private:
    FileSource(int fd, std::uint64_t length)
        : m_fd(fd)
        , m_length(length)
    {
    }
    int m_fd;
    std::uint64_t m_length;
    std::uint64_t m_bytes_read { 0 };
};

// Small positioned reads through one buffer of 8 KiB: the Matroska cluster
// scan reads a few header bytes per element, mostly close together. Larger
// reads go straight to the source. Borrows the source; one thread at a time.
class BufferedSource final : public ByteSource {
public:
    explicit BufferedSource(ByteSource& source)
        : m_source(source)
    {
    }
    std::uint64_t length() const override { return m_source.length(); }
    Result<> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

private:
    static constexpr std::size_t buffer_bytes = 8192;
    ByteSource& m_source;
    Bytes m_buffer {};
    std::uint64_t m_start { 0 };
};

}
