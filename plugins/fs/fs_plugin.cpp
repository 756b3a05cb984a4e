/*
 * Serves the page's file commands. Commands that name a path pass it through checked_path(), which
 * joins it to its base directory, normalises it and asks the call's scopes before the disk is
 * touched. "open" puts the descriptor into the shared resource table and answers with its number;
 * "read" and "write" then work by that number, without a new scope check. Whole-file writes go
 * through a temporary file and a rename unless they append. Failures of the system calls become
 * errors that name the step and the path.
 */
#include "plugins/fs/fs_plugin.h"

#include "plugins/core/args.h"
#include "config/access/path_scope.h"
#include "runtime/writer_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace tovix::plugins {

namespace {

namespace fs = std::filesystem;

Error os_error(std::string_view what, fs::path const& path, int error)
{
    return Error::io(std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

Error os_error(std::string_view what, fs::path const& path, std::error_code const& error)
{
    return Error::io(std::string(what) + " " + path.string() + ": " + error.message());
}

// Owns the descriptor and closes it when the last holder lets go. The table shares it with running
// calls, so closing the number during a read or write does not pull the descriptor away.
class OpenFile final : public Resource {
public:
    OpenFile(int fd, fs::path path)
        : m_fd(fd)
        , m_path(std::move(path))
    {
    }
    ~OpenFile() override { ::close(m_fd); }

    Result<std::size_t> write(Bytes const& data)
    {
        // Held over the whole loop, so two writes to the same file do not mix their parts.
        std::lock_guard lock(m_mutex);
        std::size_t done = 0;
        // write() may take fewer bytes than offered: if 4096 of 10000 are taken, the next round
        // starts at byte 4096. A call interrupted by a signal is simply repeated.
        while (done < data.size()) {
            auto n = ::write(m_fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return fail(os_error("failed to write", m_path, errno));
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

    Result<Bytes> read(std::size_t length)
    {
        std::lock_guard lock(m_mutex);
        Bytes data(length);
        for (;;) {
            auto n = ::read(m_fd, data.data(), length);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return fail(os_error("failed to read", m_path, errno));
            // The buffer is cut to what arrived, which may be less than asked. At the end of the
            // file it is empty, and read_file() relies on that to stop.
            data.resize(static_cast<std::size_t>(n));
            return data;
        }
    }

private:
    std::mutex m_mutex;
    int m_fd;
    fs::path m_path;
};

// The bytes to write: `data`, else the call's raw body. With neither the
// call is refused: writing nothing over a file would lose it.
Result<Bytes> data_of(Call const& call, bool text)
{
    // An explicit empty string from a text call is accepted and gives no bytes, so a page can
    // still empty a file on purpose.
    auto it = call.args.find("data");
    if (it == call.args.end() || it->is_null()) {
        if (call.body.empty())
            return fail(missing_argument("data"));
        return call.body;
    }
    // Text is taken byte for byte as the JSON string holds it. Without `text`, a string goes to
    // bytes_value() like other values.
    if (text && it->is_string()) {
        auto const& value = it->get_ref<std::string const&>();
        return Bytes(value.begin(), value.end());
    }
    return bytes_value(*it, "data");
}

Result<void> write_all(int fd, Bytes const& data, fs::path const& path)
{
    std::size_t done = 0;
    while (done < data.size()) {
        auto n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(os_error("failed to write", path, errno));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// A hidden name beside the target: "." + its name, then what makes it unique.
fs::path temporary_base(fs::path const& target)
{
    // It must lie in the target's own folder, because rename() cannot move a file to another file
    // system.
    return target.parent_path() / ("." + target.filename().string());
}

// Removes the temporaries of `target` that writers which were killed left.
void remove_abandoned_temporaries(fs::path const& target)
{
    // For /d/save.json the prefix is ".save.json.", so temporaries of other files in the folder
    // are left alone.
    auto prefix = temporary_base(target).filename().string() + ".";
    // Names are collected first and removed after the walk, so the folder does not change under
    // the iterator. A folder that cannot be read just ends the clean-up; it does not fail the
    // write.
    std::vector<fs::path> abandoned;
    std::error_code error;
    for (fs::directory_iterator it(target.parent_path(), error), end; !error && it != end; it.increment(error)) {
        auto name = it->path().filename().string();
        if (name.starts_with(prefix) && is_abandoned_temporary(name, ".tmp"))
            abandoned.push_back(it->path());
    }
    for (auto const& path : abandoned)
        ::unlink(path.c_str());
}

// Writes beside the target under a temporary name, then renames it over the
// target, so a reader never sees half a file and a failure leaves the old one.
Result<void> replace_file(fs::path const& target, Bytes const& data)
{
    remove_abandoned_temporaries(target);
    auto temporary = unique_temporary_path(temporary_base(target), ".tmp");
    // O_EXCL makes sure the file is a new one and not something already lying under that name.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail(os_error("failed to create", target, errno));
    auto written = write_all(fd, data, target);
    // The data must be on disk before the rename; otherwise a crash could leave the target's name
    // on an incomplete file.
    if (written && ::fsync(fd) != 0)
        written = fail(os_error("failed to write", target, errno));
    ::close(fd);
    if (written && ::rename(temporary.c_str(), target.c_str()) != 0)
        written = fail(os_error("failed to write", target, errno));
    // After any failure the temporary is removed and the target has not been touched.
    if (!written)
        ::unlink(temporary.c_str());
    return written;
}

Error forbidden_path(std::string_view path)
{
    return scope_refusal(access::PathScope::refusal_text(path));
}

bool has_parent_component(fs::path const& path)
{
    for (auto const& part : path) {
        if (part == "..")
            return true;
    }
    return false;
}

// The page's path joined to its base directory, absolute and in normal form.
// A NUL, a ".." component, or an absolute path given with a base directory
// is refused before any scope is asked.
Result<fs::path> resolve_page_path(std::string const& path, std::optional<BaseDirectory> base, PathResolver const& paths)
{
    // A NUL would cut the path short in the system calls, so they would use a different path from
    // the one the scopes judged.
    if (path.find('\0') != std::string::npos || has_parent_component(path))
        return fail(forbidden_path(path));
    fs::path joined;
    if (base) {
        // Joining an absolute path with "/" would discard the base directory altogether.
        if (fs::path(path).is_absolute())
            return fail(forbidden_path(path));
        auto folder = paths.resolve(*base);
        if (!folder)
            return fail(forbidden_path(path));
        joined = *folder / path;
    } else {
        joined = path;
    }
    // Checked again after joining, since the base folder itself may be relative or contain "..",
    // and a path without a base must be absolute by itself.
    if (!joined.is_absolute() || has_parent_component(joined))
        return fail(forbidden_path(joined.string()));
    joined = joined.lexically_normal();
    // A trailing slash is dropped: "/home/u/./x/" normalises to "/home/u/x/" and ends as
    // "/home/u/x". With the slash kept, the system would follow a link at that place, and
    // filename() would be empty. The root keeps its slash.
    if (!joined.has_filename() && joined != joined.root_path())
        joined = joined.parent_path();
    return joined;
}

// Opens `path` with `flags`. With O_CREAT a missing file is made only as a
// new entry of its folder (O_EXCL), never through a link: the scope judged a
// link by its target, but a link can be swapped between the check and here.
int open_file(fs::path const& path, int flags)
{
    // Without O_CREAT nothing can be made, and with O_EXCL the system already insists on a new
    // entry, so a single open is enough.
    if (!(flags & O_CREAT) || (flags & O_EXCL))
        return ::open(path.c_str(), flags, 0666);
    // Each round first opens what exists, then tries to make a new entry. If a file appears
    // between the two steps, the second fails with EEXIST and the next round opens that file. The
    // limit ends the loop for a link that leads nowhere, which fails both steps every time.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(path.c_str(), flags & ~O_CREAT);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = ::open(path.c_str(), flags | O_EXCL, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        // Made meanwhile, or a link that leads nowhere: look again.
    }
    // Callers build their message from errno, so it must hold the reason when -1 is returned.
    errno = EEXIST;
    return -1;
}

Json entry_record(fs::file_status status)
{
    return {
        { "isFile", fs::is_regular_file(status) },
        { "isDirectory", fs::is_directory(status) },
        { "isSymlink", fs::is_symlink(status) },
    };
}

}

FsPlugin::FsPlugin(PathResolver const& paths, ResourceTable& resources)
    : m_paths(paths)
    , m_resources(resources)
{
}

void FsPlugin::page_replaced(std::string_view webview_label)
{
    // Drops the table's hold on the files the page left open; a file still in use by a running
    // call closes when that call ends.
    m_resources.close_page(webview_label);
}

CommandResult FsPlugin::handle(Call const& call)
{
    auto const& c = call.command;
    if (c == "exists")
        return exists(call);
    if (c == "mkdir")
        return mkdir(call);
    if (c == "remove")
        return remove(call);
    if (c == "rename")
        return rename(call);
    if (c == "open")
        return open(call);
    if (c == "write")
        return write(call);
    if (c == "read")
        return read(call);
    if (c == "write_file")
        return write_file(call, false);
    if (c == "write_text_file")
        return write_file(call, true);
    if (c == "read_file")
        return read_file(call, false);
    if (c == "read_text_file")
        return read_file(call, true);
    if (c == "read_dir")
        return read_dir(call);
    if (c == "stat")
        return stat(call, true);
    if (c == "lstat")
        return stat(call, false);
    return fail(command_not_found(c));
}

// Returns the path the caller must use from here on: it is the form the scopes judged, not the
// text the page sent. `path_key` and `base_key` differ for "rename", which names two paths in one
// call.
Result<fs::path> FsPlugin::checked_path(Call const& call, std::string_view path_key, std::string_view base_key, Reach reach) const
{
    auto path = TRY(string_arg(call.args, path_key));
    auto options = TRY(object_arg(call.args, "options"));
    std::optional<BaseDirectory> base;
    if (auto name = TRY(optional_string_arg(options, base_key))) {
        base = base_directory_from_name(*name);
        if (!base)
            return fail(Error::invalid_argument("unknown base directory " + *name));
    }
    auto resolved = TRY(resolve_page_path(path, base, m_paths));
    auto scope = path_scope(call);
    // Reach::Tree is for commands that affect everything below the path, Reach::Path for those
    // that touch only the entry itself.
    auto judged = reach == Reach::Tree ? scope.check_tree(resolved.string()) : scope.check(resolved.string());
    if (!judged)
        return fail(scope_refusal(std::move(judged.error())));
    return resolved;
}

access::PathScope FsPlugin::path_scope(Call const& call) const
{
    // Built anew for each call, because the scopes belong to the call.
    return access::PathScope::create(call.scopes, scope_directories(m_paths));
}

CommandResult FsPlugin::exists(Call const& call)
{
    auto path = TRY(checked_path(call, "path", "baseDir"));
    std::error_code error;
    // The link itself is looked at, so a link that leads nowhere still exists. A missing entry is
    // the answer false, while other errors, such as a denied permission, fail the call.
    auto status = fs::symlink_status(path, error);
    if (error && error != std::errc::no_such_file_or_directory)
        return fail(os_error("failed to check", path, error));
    return Answer(Json(fs::exists(status)));
}

CommandResult FsPlugin::mkdir(Call const& call)
{
    auto path = TRY(checked_path(call, "path", "baseDir"));
    auto options = TRY(object_arg(call.args, "options"));
    bool recursive = TRY(bool_arg(options, "recursive", false));
    std::error_code error;
    if (recursive) {
        // Every folder made on the way must be one the scopes allow, not
        // only the last: "$DOWNLOAD/Tovix" may be made, a missing
        // "$DOWNLOAD" may not. Nothing is made unless all of them are.
        std::vector<fs::path> missing;
        // Walks up to the first level that exists, collecting the missing ones deepest first. For
        // /home/u/a/b with only /home/u present, the list is /home/u/a/b, /home/u/a.
        for (auto level = path; !fs::exists(fs::symlink_status(level, error)); level = level.parent_path()) {
            missing.push_back(level);
            // The parent of the root is the root, so without this the walk could go on forever.
            if (level == level.parent_path())
                break;
        }
        auto scope = path_scope(call);
        for (auto const& level : missing) {
            if (auto judged = scope.check(level.string()); !judged)
                return fail(scope_refusal(std::move(judged.error())));
        }
        // The walk may leave an error behind from a level it could not find, and that would stop
        // the next loop before it starts.
        error.clear();
        // Runs backwards, so a parent is made before its child, and stops at the first failure.
        for (auto level = missing.rbegin(); level != missing.rend() && !error; ++level)
            fs::create_directory(*level, error);
        // A file or a dangling link in its place is no folder.
        if (!error && !fs::is_directory(path, error) && !error)
            error = std::make_error_code(std::errc::file_exists);
    } else if (!fs::create_directory(path, error) && !error) {
        // create_directory() reports an existing folder as false without an error. Only the
        // recursive form accepts a folder that is already there.
        error = std::make_error_code(std::errc::file_exists);
    }
    if (error)
        return fail(os_error("failed to create directory", path, error));
    return Answer(Json(nullptr));
}

CommandResult FsPlugin::remove(Call const& call)
{
    auto options = TRY(object_arg(call.args, "options"));
    // Read before the path, because it decides how far the scope check reaches.
    bool recursive = TRY(bool_arg(options, "recursive", false));
    auto path = TRY(checked_path(call, "path", "baseDir", recursive ? Reach::Tree : Reach::Path));
    std::error_code error;
    bool removed = false;
    if (recursive)
        removed = fs::remove_all(path, error) > 0;
    else
        removed = fs::remove(path, error);
    // The library treats a missing entry as success with nothing removed; the page gets an error
    // instead.
    if (!error && !removed)
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    if (error)
        return fail(os_error("failed to remove", path, error));
    return Answer(Json(nullptr));
}

CommandResult FsPlugin::rename(Call const& call)
{
    // Both ends are judged as trees, because renaming a folder moves everything below it.
    auto from = TRY(checked_path(call, "oldPath", "oldPathBaseDir", Reach::Tree));
    auto to = TRY(checked_path(call, "newPath", "newPathBaseDir", Reach::Tree));
    std::error_code error;
    // An existing file at the new path is replaced, as rename() does on POSIX systems.
    fs::rename(from, to, error);
    if (error)
        return fail(os_error("failed to rename", from, error));
    return Answer(Json(nullptr));
}

CommandResult FsPlugin::open(Call const& call)
{
    auto path = TRY(checked_path(call, "path", "baseDir"));
    auto options = TRY(object_arg(call.args, "options"));
    bool append = TRY(bool_arg(options, "append", false));
    // Appending implies writing, and createNew implies create. Reading is the default only when
    // nothing asks to write: {append: true} opens write-only, {read: true, append: true} opens for
    // both.
    bool write = TRY(bool_arg(options, "write", false)) || append;
    bool create_new = TRY(bool_arg(options, "createNew", false));
    bool create = TRY(bool_arg(options, "create", false)) || create_new;
    bool truncate = TRY(bool_arg(options, "truncate", false));
    bool read = TRY(bool_arg(options, "read", !write));
    if ((create || truncate) && !write)
        return fail(Error::invalid_argument("creating or truncating a file needs write access"));

    int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
    if (append)
        flags |= O_APPEND;
    if (create)
        flags |= O_CREAT;
    if (create_new)
        flags |= O_EXCL;
    if (truncate)
        flags |= O_TRUNC;
    int fd = open_file(path, flags);
    if (fd < 0)
        return fail(os_error("failed to open", path, errno));
    // The number is tied to the calling view, so page_replaced() can find the file later.
    return Answer(Json(m_resources.add(std::make_shared<OpenFile>(fd, path), call.webview_label)));
}

CommandResult FsPlugin::write(Call const& call)
{
    auto rid = TRY(unsigned_arg(call.args, "rid"));
    auto file = TRY(m_resources.get<OpenFile>(rid));
    auto data = TRY(data_of(call, false));
    auto written = TRY(file->write(data));
    return Answer(Json(written));
}

CommandResult FsPlugin::read(Call const& call)
{
    auto rid = TRY(unsigned_arg(call.args, "rid"));
    auto length = TRY(unsigned_arg(call.args, "len"));
    // The buffer is allocated at full length before reading, so the page's number is limited
    // first. The limit itself, 67108864 bytes, is still allowed.
    if (length > (64u << 20))
        return fail(Error::invalid_argument("invalid argument len: at most 64 MiB at a time"));
    auto file = TRY(m_resources.get<OpenFile>(rid));
    return Answer(TRY(file->read(length)));
}

CommandResult FsPlugin::write_file(Call const& call, bool text)
{
    auto path = TRY(checked_path(call, "path", "baseDir"));
    auto options = TRY(object_arg(call.args, "options"));
    bool append = TRY(bool_arg(options, "append", false));
    bool create = TRY(bool_arg(options, "create", true));
    // Taken before the file is touched, so a call without usable data leaves the old content
    // alone.
    auto data = TRY(data_of(call, text));

    std::error_code error;
    bool present = fs::exists(path, error);
    // With create set to false, a missing file fails here, before replace_file() could make it.
    if (!present && !create)
        return fail(os_error("failed to open", path, ENOENT));
    if (!append)
        TRY(replace_file(path, data));
    else {
        // Appending writes into the file itself, so the temporary file and rename are not used.
        int fd = open_file(path, O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0));
        if (fd < 0)
            return fail(os_error("failed to open", path, errno));
        auto written = write_all(fd, data, path);
        ::close(fd);
        // Returns early on failure, so it has to come after the descriptor is closed.
        TRY(written);
    }
    return Answer(Json(nullptr));
}

CommandResult FsPlugin::read_file(Call const& call, bool text)
{
    auto path = TRY(checked_path(call, "path", "baseDir"));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(os_error("failed to open", path, errno));
    // Takes over the descriptor, so it is closed on each way out, including a failed read.
    OpenFile file(fd, path);
    Bytes data;
    // Reads up to 1 MiB at a time until an empty chunk marks the end, so the size need not be
    // known beforehand.
    for (;;) {
        auto chunk = TRY(file.read(1 << 20));
        if (chunk.empty())
            break;
        data.insert(data.end(), chunk.begin(), chunk.end());
    }
    if (text)
        return Answer(Json(std::string(data.begin(), data.end())));
    return Answer(std::move(data));
}

CommandResult FsPlugin::read_dir(Call const& call)
{
    auto path = TRY(checked_path(call, "path", "baseDir"));
    std::error_code error;
    Json entries = Json::array();
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        // Describes the entry itself: a link to a folder is listed as a symlink, not as a
        // directory.
        auto record = entry_record(it->symlink_status());
        record["name"] = it->path().filename().string();
        entries.push_back(std::move(record));
    }
    // An error in the middle of the walk fails the whole call, so the page does not get a partial
    // list.
    if (error)
        return fail(os_error("failed to read directory", path, error));
    return Answer(std::move(entries));
}

CommandResult FsPlugin::stat(Call const& call, bool follow)
{
    auto path = TRY(checked_path(call, "path", "baseDir"));
    // Inside this class plain "stat" means the method, so the system's type needs "struct" and its
    // function needs "::".
    struct stat info {};
    // With `follow` the target of a link is described, so "isSymlink" can be true only for
    // "lstat".
    if ((follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0)
        return fail(os_error("failed to get information about", path, errno));
    // Milliseconds since the epoch, with the rest cut off: 12 s and 345678901 ns give 12345.
    auto mtime_ms = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    return Answer(Json {
        { "isFile", S_ISREG(info.st_mode) },
        { "isDirectory", S_ISDIR(info.st_mode) },
        { "isSymlink", S_ISLNK(info.st_mode) },
        { "size", static_cast<std::uint64_t>(info.st_size) },
        { "mtime", mtime_ms },
    });
}

}
