/*
 * Maps staged ids to paths in one folder and creates, fills, resizes and removes the files there.
 * Operations on an existing file first bring its id to canonical form through staged_media_path,
 * so each accepted spelling reaches the same file. No descriptor outlives a call: StagedFile holds
 * one while an append, write or resize runs. StagedMedia adds ownership on top and ends in
 * remove_staged_file when it is released, overwritten or destroyed.
 */
#include "src/media/staged_store.h"

#include "src/media/write_all.h"

#include "src/media/media_error.h"
#include "runtime/digits.h"
#include "tovix-api/src/client/device_info.h"

#include <cerrno>
#include <fcntl.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace tovix::media {

namespace {

constexpr mode_t folder_mode = 0700;
constexpr mode_t file_mode = 0600;

// Expects exactly 32 characters, which both callers ensure; only the digits are checked here.
// Lower-casing matters because the result is a file name: two spellings of one id must not become
// two files where case counts.
std::optional<std::string> canonical_from_digits(std::string_view digits)
{
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (hex_digit_value(digits[i]) < 0)
            return std::nullopt;
        // The positions count digits, not output characters: hyphens before digits 8, 12, 16 and
        // 20 land at 8, 13, 18 and 23 of the 36-character result.
        if (i == 8 || i == 12 || i == 16 || i == 20)
            out.push_back('-');
        out.push_back(static_cast<char>(digits[i] >= 'A' && digits[i] <= 'F' ? digits[i] - 'A' + 'a' : digits[i]));
    }
    return out;
}

// Drops the four hyphens, so 36 - 4 = 32 characters reach canonical_from_digits, which puts them
// back. A hyphen in another place stays in and fails there as a non-digit.
std::optional<std::string> canonical_hyphenated(std::string_view text)
{
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != 8 && i != 13 && i != 18 && i != 23)
            digits.push_back(text[i]);
    }
    return canonical_from_digits(digits);
}

// A descriptor of an existing staged file, never through a link.
class StagedFile {
public:
    static Result<StagedFile> open(std::filesystem::path const& dir, std::string_view id, int flags)
    {
        auto path = TRY(staged_media_path(dir, id));
        int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return fail(os_error(errno));
        return StagedFile(fd);
    }
    StagedFile(StagedFile&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    ~StagedFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int fd() const { return m_fd; }

    Result<> write_all(ByteView bytes) { return media::write_all(m_fd, bytes); }

private:
    explicit StagedFile(int fd)
        : m_fd(fd)
    {
    }
    int m_fd;
};

Result<> make_private_folder(std::filesystem::path const& dir)
{
    std::filesystem::path partial;
    // mkdir makes one level per call, so each missing ancestor is created in turn. EEXIST also
    // comes back when the name belongs to something other than a folder, hence the type checks at
    // the end.
    for (auto const& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), folder_mode) != 0 && errno != EEXIST)
            return fail(os_error(errno));
    }
    // The folder itself must not be a link: files would land wherever it points.
    struct stat info;
    if (::lstat(dir.c_str(), &info) != 0)
        return fail(os_error(errno));
    if (S_ISLNK(info.st_mode))
        return fail(os_error(ELOOP));
    if (!S_ISDIR(info.st_mode))
        return fail(os_error(ENOTDIR));
    return {};
}

}

std::optional<std::string> canonical_staged_id(std::string_view id)
{
    // The length alone picks the form, so each case can cut at fixed places: 38 is 36 plus two
    // braces, 45 is the 9 characters of the prefix plus 36.
    switch (id.size()) {
    case 32:
        return canonical_from_digits(id);
    case 36:
        return canonical_hyphenated(id);
    case 38:
        if (id.front() != '{' || id.back() != '}')
            return std::nullopt;
        return canonical_hyphenated(id.substr(1, 36));
    case 45:
        if (!id.starts_with("urn:uuid:"))
            return std::nullopt;
        return canonical_hyphenated(id.substr(9));
    default:
        return std::nullopt;
    }
}

Result<std::filesystem::path> staged_media_path(std::filesystem::path const& dir, std::string_view id)
{
    auto canonical = canonical_staged_id(id);
    if (!canonical)
        return fail(Error::invalid_argument(never_staged_text));
    return dir / *canonical;
}

Result<std::string> create_staged_file(std::filesystem::path const& dir)
{
    TRY(make_private_folder(dir));
    std::string id = api::random_uuid_v4();
    auto path = dir / id;
    // O_EXCL fails on a name that already exists, so a new id never takes over an older file. The
    // descriptor is not kept; later calls reopen the file by id.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode);
    if (fd < 0)
        return fail(os_error(errno));
    ::close(fd);
    return id;
}

Result<> append_staged_file(std::filesystem::path const& dir, std::string_view id, ByteView bytes)
{
    auto file = TRY(StagedFile::open(dir, id, O_WRONLY | O_APPEND));
    return file.write_all(bytes);
}

Result<> write_staged_file_at(std::filesystem::path const& dir, std::string_view id, std::uint64_t offset,
    ByteView bytes)
{
    auto file = TRY(StagedFile::open(dir, id, O_WRONLY));
    // An offset beyond the signed range is refused by the system (EINVAL).
    if (::lseek(file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return fail(os_error(errno));
    return file.write_all(bytes);
}

Result<> set_staged_file_len(std::filesystem::path const& dir, std::string_view id, std::uint64_t length)
{
    auto file = TRY(StagedFile::open(dir, id, O_WRONLY));
    // off_t is signed, so a larger length would turn negative in the cast below. A bad id or a
    // missing file is reported ahead of a bad length.
    if (length > static_cast<std::uint64_t>(INT64_MAX))
        return fail(Error::invalid_argument("out of range integral type conversion attempted"));
    if (::ftruncate(file.fd(), static_cast<off_t>(length)) != 0)
        return fail(os_error(errno));
    return {};
}

Result<> remove_staged_file(std::filesystem::path const& dir, std::string_view id)
{
    auto path = TRY(staged_media_path(dir, id));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(os_error(errno));
    return {};
}

StagedMedia::StagedMedia(DirResolver dir, std::string id, std::ostream& log)
    : m_dir(std::move(dir))
    , m_id(std::move(id))
    , m_log(&log)
{
}

StagedMedia::StagedMedia(StagedMedia&& other) noexcept
    : m_dir(std::move(other.m_dir))
    , m_id(std::move(other.m_id))
    , m_log(other.m_log)
    , m_owned(std::exchange(other.m_owned, false))
{
}

StagedMedia& StagedMedia::operator=(StagedMedia&& other) noexcept
{
    if (this != &other) {
        // The file held so far must go before its id is overwritten; afterwards nothing would
        // remember to remove it.
        release();
        m_dir = std::move(other.m_dir);
        m_id = std::move(other.m_id);
        m_log = other.m_log;
        m_owned = std::exchange(other.m_owned, false);
    }
    return *this;
}

StagedMedia::~StagedMedia()
{
    release();
}

void StagedMedia::release()
{
    // The flag is cleared before the attempt, so a second call, or the destructor after an
    // explicit release, does nothing, and a failed removal is logged once and not retried.
    if (!std::exchange(m_owned, false))
        return;
    auto removed = [&]() -> Result<> {
        auto dir = TRY(m_dir());
        return remove_staged_file(dir, m_id);
    }();
    if (!removed) {
        *m_log << "[upload] could not discard staged media: " << removed.error().message() << '\n';
        m_log->flush();
    }
}

}
