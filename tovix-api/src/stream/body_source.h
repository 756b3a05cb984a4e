#pragma once

// Bodies of declared length that are read, not held: a source opens fresh
// sequential readers and can hash what they yield.

#include "runtime/result.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace tovix::api {

struct IoError {
    enum class Category : uint8_t {
        // The read may simply be repeated.
        Interrupted,
        InvalidData,
        UnexpectedEof,
        Other,
    };
    Category category { Category::Other };
    std::string message;
};

template<typename T = void>
using IoResult = std::expected<T, IoError>;

using Sha256Digest = std::array<uint8_t, 32>;

class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Up to buffer.size() bytes; 0 means end of input.
    virtual IoResult<size_t> read(std::span<uint8_t> buffer) = 0;
};

// Safe to use from several threads at once: len on the async side, open on
// the pump's thread, digest on a blocking worker.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The same value for the life of the source.
    virtual uint64_t len() const = 0;
    // A fresh reader from the first byte; files are opened anew.
    virtual IoResult<std::unique_ptr<BodyReader>> open() const = 0;
    // SHA-256 of exactly the bytes open() yields.
    virtual IoResult<Sha256Digest> digest() const = 0;
};

// Called with the running total every >= 262144 bytes and at end of input.
using ProgressCallback = std::function<void(uint64_t total)>;
inline constexpr uint64_t progress_step_bytes = 262144;

// Reports the running total every progress_step_bytes and at end of input
// (also each later read at the end). A failed read reports nothing.
class ProgressReader final : public BodyReader {
public:
    ProgressReader(std::unique_ptr<BodyReader> inner, ProgressCallback callback);
    IoResult<size_t> read(std::span<uint8_t> buffer) override;

private:
    std::unique_ptr<BodyReader> m_inner;
    ProgressCallback m_callback;
    uint64_t m_total { 0 };
    uint64_t m_reported { 0 };
};

// Reads the reader to its end in 64 KiB steps; the reader is released in
// every case.
IoResult<Sha256Digest> sha256_of_reader(std::unique_ptr<BodyReader>);

// Fails at end of input when the count differs from what was recorded, so a
// file that shrank under the upload is not sent short.
class ExactLengthReader final : public BodyReader {
public:
    ExactLengthReader(std::unique_ptr<BodyReader> inner, uint64_t expected);
    IoResult<size_t> read(std::span<uint8_t> buffer) override;

private:
    std::unique_ptr<BodyReader> m_inner;
    uint64_t m_count { 0 };
    uint64_t m_expected;
};

// An immutable byte buffer; never fails.
class BytesBodySource final : public BodySource {
public:
    explicit BytesBodySource(std::shared_ptr<std::string const> bytes, ProgressCallback = {});
    uint64_t len() const override { return m_bytes->size(); }
    IoResult<std::unique_ptr<BodyReader>> open() const override;
    IoResult<Sha256Digest> digest() const override;

private:
    std::shared_ptr<std::string const> m_bytes;
    ProgressCallback m_progress;
};

// A staged file of recorded size: at most that many bytes are read, and a
// file that became shorter fails with "That file changed while it was uploading".
class FileBodySource final : public BodySource {
public:
    FileBodySource(std::string path, uint64_t recorded_size, ProgressCallback = {});
    uint64_t len() const override { return m_size; }
    IoResult<std::unique_ptr<BodyReader>> open() const override;
    IoResult<Sha256Digest> digest() const override;

private:
    IoResult<std::unique_ptr<BodyReader>> open_reader(bool with_progress) const;

    std::string m_path;
    uint64_t m_size;
    ProgressCallback m_progress;
};

}
