#pragma once

// Writes a backup archive into a file the caller opened: only file entries,
// each stamped 1980-01-01 00:00 with the Unix mode 100644, text entries
// deflated at level 6 with a ZIP64 local header, media stored. All output
// goes through one 1 MiB buffer.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

namespace tovix::backup {

class ZipWriter {
public:
    // Takes over `fd`; the file is closed by finish() or the destructor.
    static std::expected<ZipWriter, std::string> over_descriptor(int fd);
    ZipWriter(ZipWriter&&) noexcept;
    ZipWriter& operator=(ZipWriter&&) = delete;
    ~ZipWriter();

    std::expected<void, std::string> begin_deflated(std::string const& name);
    std::expected<void, std::string> begin_stored(std::string const& name, std::uint64_t size);
    std::expected<void, std::string> write(std::string_view bytes);
    std::expected<void, std::string> end_entry();

    // Central directory, the buffer flushed, the data forced to disk.
    std::expected<void, std::string> finish();

private:
    ZipWriter(std::FILE* file, void* zip) : m_file(file), m_zip(zip) { }
    std::expected<void, std::string> begin(std::string const& name, bool deflated, bool large);

    std::FILE* m_file = nullptr;
    void* m_zip = nullptr;
    bool m_entry_open = false;
};

}
