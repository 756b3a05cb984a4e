/*
 * Streams a ZIP archive into an already open descriptor, with minizip doing the format and a set
 * of callbacks sending its output to one stdio stream. A writer is made by over_descriptor(), then
 * for each entry takes a begin call, any number of write() calls and optionally end_entry(), and
 * last finish(). The stream and the zip handle are owned together, and the zip handle has to be
 * closed first because closing it still writes through the stream. A failure comes back as text in
 * the std::expected result.
 */
#include "src/backup/zip_writer.h"

#include <cerrno>
#include <cstring>
#include <minizip/zip.h>
#include <unistd.h>
#include <utility>
#include <zlib.h>

namespace tovix::backup {

namespace {

constexpr std::size_t buffer_bytes = 1 << 20;
// The date sits in the upper 16 bits as years since 1980, month and day: 0x0021 is year 0, month
// 1, day 1. The lower 16 bits are the time, here midnight.
constexpr uLong dos_1980_01_01 = 0x00210000;
// ZIP keeps the Unix mode in the upper half of the external attributes, hence the shift by 16.
constexpr uLong unix_regular_0644 = 0100644ul << 16;
// Unix host, format version 4.5 (ZIP64).
constexpr uLong made_by_unix = (3 << 8) | 45;
// 0xFFFFFFFE, one below 0xFFFFFFFF, which in a 32-bit ZIP size field means that the real size is
// in the ZIP64 extra field.
constexpr std::uint64_t largest_plain_size = 4'294'967'294ull;
constexpr int deflate_level = 6;

// minizip reaches the file the caller opened through these; it never opens
// or closes a file by name itself.
voidpf open_given(voidpf opaque, void const*, int) { return opaque; }
uLong read_file(voidpf, voidpf stream, void* buf, uLong size)
{
    return uLong(std::fread(buf, 1, size, static_cast<std::FILE*>(stream)));
}
uLong write_file(voidpf, voidpf stream, void const* buf, uLong size)
{
    return uLong(std::fwrite(buf, 1, size, static_cast<std::FILE*>(stream)));
}
ZPOS64_T tell_file(voidpf, voidpf stream)
{
    return ZPOS64_T(ftello(static_cast<std::FILE*>(stream)));
}
// minizip goes back to an entry's local header when the entry closes, to fill in its checksum and
// sizes, so the descriptor must be seekable.
long seek_file(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    int whence = origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END : SEEK_SET;
    return fseeko(static_cast<std::FILE*>(stream), off_t(offset), whence) == 0 ? 0 : -1;
}
// zipClose() ends by calling this. It leaves the stream open because finish() still has to flush
// and sync it.
int close_nothing(voidpf, voidpf) { return 0; }
int error_of(voidpf, voidpf stream) { return std::ferror(static_cast<std::FILE*>(stream)); }

std::string zip_error_text(int code)
{
    // An errno of 0 would read as success in an error message, so it is reported as EIO instead.
    if (code == ZIP_ERRNO)
        return std::strerror(errno ? errno : EIO);
    return "zip error " + std::to_string(code);
}

}

std::expected<ZipWriter, std::string> ZipWriter::over_descriptor(int fd)
{
    std::FILE* file = fdopen(fd, "wb");
    if (!file) {
        // Saved first because close() may overwrite errno. The descriptor is closed on both
        // failure paths, here and through fclose() below, so the caller must not close it again.
        int error = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(error)));
    }
    // Has to come before the first read or write on the stream, and zipOpen2_64() is given that
    // stream below.
    std::setvbuf(file, nullptr, _IOFBF, buffer_bytes);
    zlib_filefunc64_def functions {};
    functions.zopen64_file = open_given;
    functions.zread_file = read_file;
    functions.zwrite_file = write_file;
    functions.ztell64_file = tell_file;
    functions.zseek64_file = seek_file;
    functions.zclose_file = close_nothing;
    functions.zerror_file = error_of;
    // minizip hands this pointer to open_given(), which returns it as the stream that the other
    // callbacks receive.
    functions.opaque = file;
    zipFile zip = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &functions);
    if (!zip) {
        std::fclose(file);
        return std::unexpected(std::string("zip writer could not start"));
    }
    return ZipWriter(file, zip);
}

// The source is left with null handles, so its destructor does nothing. over_descriptor() depends
// on this when it moves its temporary into the result.
ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : m_file(std::exchange(other.m_file, nullptr))
    , m_zip(std::exchange(other.m_zip, nullptr))
    , m_entry_open(std::exchange(other.m_entry_open, false))
{
}

ZipWriter::~ZipWriter()
{
    // Reached with a live handle when finish() was not called or failed early. Errors are dropped
    // here, so only finish() can tell the caller that the archive is complete.
    if (m_zip)
        zipClose(m_zip, nullptr);
    if (m_file)
        std::fclose(m_file);
}

std::expected<void, std::string> ZipWriter::begin(std::string const& name, bool deflated, bool large)
{
    // Entries can be begun back to back: one still open is ended first, and its failure stops the
    // new one from starting.
    if (m_entry_open) {
        if (auto ended = end_entry(); !ended)
            return ended;
    }
    zip_fileinfo info {};
    info.dosDate = dos_1980_01_01;
    info.external_fa = unix_regular_0644;
    // The negative window bits select raw deflate without a zlib header, the form ZIP entries use.
    // Method 0 stores the bytes unchanged, and the last argument asks for a ZIP64 local header.
    int code = zipOpenNewFileInZip4_64(m_zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
        deflated ? Z_DEFLATED : 0, deflated ? deflate_level : 0, 0, -MAX_WBITS, DEF_MEM_LEVEL,
        Z_DEFAULT_STRATEGY, nullptr, 0, made_by_unix, 0, large ? 1 : 0);
    if (code != ZIP_OK)
        return std::unexpected(zip_error_text(code));
    m_entry_open = true;
    return {};
}

std::expected<void, std::string> ZipWriter::begin_deflated(std::string const& name)
{
    // No size is passed in, so room for ZIP64 sizes is reserved whatever the text's length.
    return begin(name, true, true);
}

std::expected<void, std::string> ZipWriter::begin_stored(std::string const& name, std::uint64_t size)
{
    // The size serves just to choose the header form: 4294967294 bytes still get the plain one,
    // 4294967295 get ZIP64.
    return begin(name, false, size > largest_plain_size);
}

std::expected<void, std::string> ZipWriter::write(std::string_view bytes)
{
    // minizip takes at most 4 GiB per call.
    while (!bytes.empty()) {
        // Parts of at most 1 GiB keep the length within unsigned: 2.5 GiB goes out as 1, 1 and 0.5
        // GiB. If a later part fails, the earlier ones are already in the entry.
        auto part = std::min<std::size_t>(bytes.size(), 1u << 30);
        // Cleared so that a ZIP_ERRNO result is not explained by an error left over from earlier
        // calls.
        errno = 0;
        int code = zipWriteInFileInZip(m_zip, bytes.data(), unsigned(part));
        if (code != ZIP_OK)
            return std::unexpected(zip_error_text(code));
        bytes.remove_prefix(part);
    }
    return {};
}

std::expected<void, std::string> ZipWriter::end_entry()
{
    // Cleared before the close, so begin() and finish() don't try to end the same entry again
    // after a failure.
    m_entry_open = false;
    errno = 0;
    int code = zipCloseFileInZip(m_zip);
    if (code != ZIP_OK)
        return std::unexpected(zip_error_text(code));
    return {};
}

std::expected<void, std::string> ZipWriter::finish()
{
    if (m_entry_open) {
        if (auto ended = end_entry(); !ended)
            return ended;
    }
    errno = 0;
    // The member is emptied as the handle is passed on, so the destructor can't close it a second
    // time even if this close fails.
    int code = zipClose(std::exchange(m_zip, nullptr), nullptr);
    if (code != ZIP_OK)
        return std::unexpected(zip_error_text(code));
    // Moves the stdio buffer to the kernel. It must precede fsync(), which would otherwise miss
    // the bytes still held in the buffer.
    if (std::fflush(m_file) != 0)
        return std::unexpected("failed to flush archive: " + std::string(std::strerror(errno)));
    if (::fsync(fileno(m_file)) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    // fclose() gives up the stream even when it reports an error, so the member is emptied first.
    int closed = std::fclose(std::exchange(m_file, nullptr));
    if (closed != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

}
