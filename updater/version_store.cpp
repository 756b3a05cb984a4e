/*
 * Keeps installed versions as directories named by sequence under one base directory, with a small
 * `current` file that names the active one. Pointer and meta files are changed by writing a
 * temporary file beside them, flushing it and renaming it over the old one, so a reader finds
 * either the old text or the new one. Reading turns a missing or unusable file into an empty
 * result, while writing reports a HotswapError. Cleanup combines the pointer, the listed
 * directories and their meta records to decide what stays, then removes the rest along with
 * temporary entries.
 */
#include "updater/version_store.h"

#include "runtime/writer_process.h"
#include "updater/hotswap_log.h"
#include "updater/store_names.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tovix::updater {

namespace {

// Gives the system's text and its number, for example "Not a directory (os error 20)".
std::string describe(std::error_code const& error)
{
    return fmt::format("{} (os error {})", error.message(), error.value());
}

// Bytes that are not UTF-8 are replaced, so the result serves for parsing and for the log. File
// operations must use the original path, which such a name may no longer match.
std::string name_of(fs::path const& path)
{
    return to_utf8_lossy(path.filename().native());
}

// The one owner of a descriptor. Copying is forbidden because a second owner would close the same
// number again, and by then it might belong to another file.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    FileDescriptor(FileDescriptor const&) = delete;
    FileDescriptor& operator=(FileDescriptor const&) = delete;
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    // Closes now so that a failing close is seen.
    int close() { return ::close(std::exchange(m_fd, -1)); }

private:
    // Negative when the open failed or close() has run; the destructor then leaves it alone.
    int m_fd;
};

// Writes the bytes to `path` (created or truncated), sets the mode when asked,
// and flushes them to the disk.
Result<void, HotswapError> write_flushed(fs::path const& path, std::string_view bytes, std::optional<mode_t> mode)
{
    // O_TRUNC empties a file left by an interrupted write, and O_NOFOLLOW refuses a link at this
    // name. open applies the mode only to a file it creates, and reduced by the umask, which is
    // why fchmod sets it again below.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode.value_or(0666)));
    if (fd.get() < 0)
        return fail(HotswapError::io_from_errno(errno));
    // The mode narrows who may read the record; a file system that cannot
    // set it (FAT, some FUSE mounts) still keeps the record, so the write
    // goes on.
    if (mode)
        (void)::fchmod(fd.get(), *mode);
    std::size_t written = 0;
    // write may take fewer bytes than offered. If the first call takes 60 of 100, the next one
    // offers the 40 that start at offset 60. A call interrupted by a signal is repeated with the
    // same range.
    while (written < bytes.size()) {
        auto count = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return fail(HotswapError::io_from_errno(errno));
        written += static_cast<std::size_t>(count);
    }
    // The content has to reach the disk before the caller renames the file; otherwise a power loss
    // could leave the final name on an empty or partial file.
    if (::fsync(fd.get()) != 0)
        return fail(HotswapError::io_from_errno(errno));
    if (fd.close() != 0)
        return fail(HotswapError::io_from_errno(errno));
    return {};
}

// Both paths must lie on the same file system, or rename fails. The callers here keep them in one
// directory.
Result<void, HotswapError> rename_into_place(fs::path const& from, fs::path const& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail(HotswapError::io_from_errno(errno));
    // The new name is an entry in the directory, so the directory needs its own flush to survive a
    // power loss. The outcome of this flush does not change the result.
    flush_directory(to.parent_path());
    return {};
}

// An empty file gives an empty string, whereas a failure gives nothing, even if part of the
// content had been read.
std::optional<std::string> read_file(fs::path const& path)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::nullopt;
    std::string content;
    char buffer[8192];
    while (true) {
        auto count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::nullopt;
        if (count == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    return content;
}

// A path that lies under `base`, compared component by component.
bool starts_with_components(fs::path const& path, fs::path const& base)
{
    // The comparison succeeds when the components of `base` run out first. Working by component
    // keeps "/a/hotswap2" from counting as lying under "/a/hotswap", which a comparison of strings
    // would allow. It looks at the names alone and does not resolve links or "..".
    auto [base_end, path_end] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    return base_end == base.end();
}

// Gives the number in the pointer without asking whether the directory exists, and without
// logging. A leading zero or plus sign is lost here, which does no harm because cleanup compares
// numbers.
std::optional<std::uint64_t> read_current_sequence(fs::path const& base_dir)
{
    auto text = read_store_text(base_dir / s_pointer_file_name);
    if (!text)
        return std::nullopt;
    return parse_version_dir_name(trim_white_space(*text));
}

}

std::optional<fs::path> hotswap_base_dir(std::string_view identifier, HomeSources const& sources)
{
    auto data_dir = user_data_dir(sources);
    if (!data_dir)
        return std::nullopt;
    // The identifier has to be a relative name: joining an absolute path would discard the data
    // directory.
    return *data_dir / identifier / "hotswap";
}

std::optional<fs::path> hotswap_base_dir(std::string_view identifier)
{
    return hotswap_base_dir(identifier, HomeSources::from_environment());
}

std::optional<std::string> read_store_text(fs::path const& path)
{
    // The check for UTF-8 lets the callers parse and log the content as text. A file that fails it
    // is treated like a missing one.
    auto content = read_file(path);
    if (!content || !is_valid_utf8(*content))
        return std::nullopt;
    return content;
}

// A missing file, wrong encoding and a record that cannot be parsed are not told apart. Cleanup
// relies on this: such a version cannot be a rollback target or take a free place.
std::optional<HotswapMeta> read_version_meta(fs::path const& version_dir)
{
    auto text = read_store_text(version_dir / s_meta_file_name);
    if (!text)
        return std::nullopt;
    auto meta = read_hotswap_meta(*text);
    if (!meta)
        return std::nullopt;
    return *meta;
}

Result<void, HotswapError> write_version_meta(fs::path const& version_dir, HotswapMeta const& meta, MetaMode mode)
{
    // Turned into text before any file is touched, so a failure here leaves the directory
    // unchanged.
    auto text = write_hotswap_meta(meta);
    if (!text)
        return fail(HotswapError::serialization(text.error()));
    auto target = version_dir / s_meta_file_name;
    // Readable by the owner alone, unless the existing file says otherwise. When there is no file
    // yet, stat fails and this value stays, also with KeepExisting.
    mode_t file_mode = 0600;
    if (mode == MetaMode::KeepExisting) {
        struct stat status {};
        // The mask keeps the permission bits and drops the file type, which st_mode also contains.
        if (::stat(target.c_str(), &status) == 0)
            file_mode = status.st_mode & 07777;
    }
    auto temp = version_dir / (std::string(s_meta_file_name) + ".tmp");
    // On failure the partial file is removed and the old record stays in place, since the rename
    // has not happened yet.
    if (auto written = write_flushed(temp, *text, file_mode); !written) {
        ::unlink(temp.c_str());
        return written;
    }
    if (auto renamed = rename_into_place(temp, target); !renamed) {
        ::unlink(temp.c_str());
        return renamed;
    }
    return {};
}

// Prepares a switch without carrying it out: readers look at the final name, so the old version
// stays active until rename_pointer_temp runs.
Result<void, HotswapError> write_pointer_temp(fs::path const& base_dir, std::string_view name)
{
    return write_flushed(base_dir / s_pointer_temp_file_name, name, std::nullopt);
}

Result<void, HotswapError> rename_pointer_temp(fs::path const& base_dir)
{
    return rename_into_place(base_dir / s_pointer_temp_file_name, base_dir / s_pointer_file_name);
}

Result<void, HotswapError> switch_current_pointer(fs::path const& base_dir, fs::path const& version_dir)
{
    auto file_name = version_dir.filename();
    // The name is empty when the path ends in a slash. That and the two dot names would write a
    // pointer that names no version.
    if (file_name.empty() || file_name == ".." || file_name == ".")
        return fail(HotswapError::extraction("invalid version dir"));
    auto name = to_utf8_lossy(file_name.native());
    // TRY returns on the first failure, so a temporary file that could not be written completely
    // is not renamed over the pointer.
    TRY(write_pointer_temp(base_dir, name));
    TRY(rename_pointer_temp(base_dir));
    log(LogLevel::Info, "[hotswap] Activated version: {}", name);
    return {};
}

std::optional<std::string> validate_pointer_value(std::string_view text)
{
    auto value = trim_white_space(text);
    // An empty pointer is refused without a warning, unlike the malformed values below.
    if (value.empty())
        return std::nullopt;
    // Separators and ".." are looked for first, so a value such as "seq-1/2" gets this message and
    // not the one about the format.
    if (value.find('/') != std::string_view::npos || value.find('\\') != std::string_view::npos
        || value.find("..") != std::string_view::npos) {
        log(LogLevel::Warning, "[hotswap] Rejecting unsafe pointer value: {}", value);
        return std::nullopt;
    }
    if (!parse_version_dir_name(value)) {
        log(LogLevel::Warning, "[hotswap] Rejecting pointer with unexpected format: {}", value);
        return std::nullopt;
    }
    // Returns the text and not the number: the directory may be called "seq-007", and a name
    // rebuilt from 7 would miss it.
    return std::string(value);
}

std::optional<fs::path> resolve_current_pointer(fs::path const& base_dir)
{
    auto pointer = base_dir / s_pointer_file_name;
    std::error_code error;
    // The form with an error code does not throw. A missing pointer ends here silently, since a
    // store in which nothing was activated has none.
    if (!fs::exists(fs::status(pointer, error)))
        return std::nullopt;
    auto text = read_store_text(pointer);
    if (!text)
        return std::nullopt;
    auto value = validate_pointer_value(*text);
    if (!value)
        return std::nullopt;
    auto joined = base_dir / *value;
    // Guards the join: if the value ever replaced the base or led elsewhere by its components, the
    // path would be refused.
    if (!starts_with_components(joined, base_dir)) {
        log(LogLevel::Warning, "[hotswap] Pointer resolved outside base dir: {}", joined.string());
        return std::nullopt;
    }
    // A missing entry and a plain file both fail this test and give the same warning.
    if (!fs::is_directory(fs::status(joined, error))) {
        log(LogLevel::Warning, "[hotswap] Current pointer references missing dir: {}", joined.string());
        return std::nullopt;
    }
    return joined;
}

std::vector<VersionEntry> list_versions(fs::path const& base_dir)
{
    std::vector<VersionEntry> versions;
    std::error_code error;
    // A base directory that is missing or cannot be opened gives an empty list, so callers need no
    // check of their own.
    fs::directory_iterator entries(base_dir, error);
    if (error)
        return versions;
    for (fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error)
            break;
        std::error_code entry_error;
        // Looks at the entry itself, so a link to a directory is not taken for a version. An entry
        // that vanished or cannot be examined is skipped, and the listing goes on.
        auto status = entries->symlink_status(entry_error);
        if (entry_error || status.type() != fs::file_type::directory)
            continue;
        auto name = name_of(entries->path());
        auto sequence = parse_version_dir_name(name);
        if (!sequence)
            continue;
        versions.push_back({ *sequence, name, entries->path() });
    }
    // Highest first, which retention_set depends on. Directories with the same number, such as
    // "seq-7" and "seq-007", stay in the order in which the file system listed them.
    std::stable_sort(versions.begin(), versions.end(),
        [](VersionEntry const& a, VersionEntry const& b) { return a.sequence > b.sequence; });
    return versions;
}

std::set<std::uint64_t> retention_set(std::uint32_t max_retained_versions, std::optional<std::uint64_t> current,
    std::optional<std::uint64_t> target, std::vector<HotswapMeta> const& readable_metas)
{
    // At least two places, for the current version and one to fall back to: 0, 1 and 2 give 2,
    // while 3 gives 3.
    std::size_t limit = max_retained_versions >= 3 ? max_retained_versions : 2;
    std::set<std::uint64_t> keep;
    // Current and target go in before the limit is looked at, so they are kept in any case. When
    // they are equal the set holds them once and leaves a place free.
    if (current)
        keep.insert(*current);
    if (target)
        keep.insert(*target);
    // Fills the remaining places from the front, so the records must come newest first. With a
    // limit of 3, current 10, target 8 and records 10, 9, 8, 7, the 9 is added and 7 is not.
    for (auto const& meta : readable_metas) {
        if (keep.size() >= limit)
            break;
        // This is the number inside the record, while cleanup compares with the number in the
        // directory name, so the two have to agree.
        keep.insert(meta.sequence);
    }
    return keep;
}

void cleanup_versions(fs::path const& base_dir, std::uint32_t max_retained_versions, RollbackPolicy policy)
{
    auto current = read_current_sequence(base_dir);
    auto versions = list_versions(base_dir);

    std::vector<HotswapMeta> readable;
    // A version without a readable record stays only if it is the current one or the target.
    for (auto const& version : versions) {
        if (auto meta = read_version_meta(version.path))
            readable.push_back(std::move(*meta));
    }
    std::vector<HotswapMeta> confirmed;
    std::copy_if(readable.begin(), readable.end(), std::back_inserter(confirmed),
        [](HotswapMeta const& meta) { return meta.confirmed; });

    // The confirmed records are still ordered from highest to lowest, because the filter above
    // keeps the order of the listing.
    auto target = rollback_target(policy, current, confirmed);
    auto keep = retention_set(max_retained_versions, current, target, readable);
    if (current)
        keep.insert(*current);
    if (target)
        keep.insert(*target);

    for (auto const& version : versions) {
        if (keep.contains(version.sequence))
            continue;
        log(LogLevel::Info, "[hotswap] Cleaning up old version: {}", version.name);
        std::error_code error;
        // A directory that cannot be removed is logged and the loop goes on, so one failure does
        // not keep the other old versions on disk.
        fs::remove_all(version.path, error);
        if (error)
            log(LogLevel::Warning, "[hotswap] Failed to remove old version {}: {}", version.name, describe(error));
    }

    remove_temp_version_dirs(base_dir);
}

void remove_temp_version_dirs(fs::path const& base_dir)
{
    std::error_code error;
    fs::directory_iterator entries(base_dir, error);
    if (error)
        return;
    // Collected first: removing entries while the listing is open may skip others.
    std::vector<fs::directory_entry> temp_entries;
    for (fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error)
            break;
        // The prefix alone decides, so a name with nothing after it matches too.
        if (name_of(entries->path()).starts_with(s_temp_version_prefix))
            temp_entries.push_back(*entries);
    }
    for (auto const& entry : temp_entries) {
        auto name = name_of(entry.path());
        log(LogLevel::Info, "[hotswap] Cleaning up temp dir: {}", name);
        std::error_code remove_error;
        // The type is read without following links. A link is then removed by itself and its
        // target stays; a directory goes with its contents; anything else is left in place and
        // reported as "not a directory".
        auto status = entry.symlink_status(remove_error);
        if (!remove_error) {
            if (status.type() == fs::file_type::symlink)
                fs::remove(entry.path(), remove_error);
            else if (status.type() == fs::file_type::directory)
                fs::remove_all(entry.path(), remove_error);
            else
                remove_error = std::make_error_code(std::errc::not_a_directory);
        }
        if (remove_error)
            log(LogLevel::Warning, "[hotswap] Failed to remove temp dir {}: {}", name, describe(remove_error));
    }
}

// Clears what interrupted writes left behind, without removing any version. It must not run during
// a write: the temporary file would vanish and the rename after it would fail.
void remove_store_leftovers(fs::path const& base_dir)
{
    remove_temp_version_dirs(base_dir);
    std::error_code error;
    // Removing a file that does not exist is no error for this call, so the usual case passes
    // without a warning.
    fs::remove(base_dir / s_pointer_temp_file_name, error);
    if (error)
        log(LogLevel::Warning, "[hotswap] Failed to remove {}: {}", s_pointer_temp_file_name, describe(error));
    // The temporary meta files lie inside the version directories, so each listed version is
    // visited. A failure in one does not stop the others.
    for (auto const& version : list_versions(base_dir)) {
        error.clear();
        fs::remove(version.path / (std::string(s_meta_file_name) + ".tmp"), error);
        if (error)
            log(LogLevel::Warning, "[hotswap] Failed to remove a temporary meta in {}: {}", version.name, describe(error));
    }
}

}
