/*
 * Creates folders and files with owner-only permissions and writes bytes to a descriptor,
 * reporting failures through errno or as a std::error_code.
 */
#include "src/media_proxy/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tovix::media {

std::error_code create_private_dirs(std::filesystem::path const& dir)
{
    std::error_code error;
    if (std::filesystem::is_directory(dir, error))
        return {};
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto parent = create_private_dirs(dir.parent_path()))
            return parent;
    }
    // EEXIST can mean that another writer made the folder first or that a plain file is in the
    // way; the check below tells the two apart.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return { errno, std::generic_category() };
    if (!std::filesystem::is_directory(dir, error))
        return error ? error : std::make_error_code(std::errc::not_a_directory);
    return {};
}

int create_private_file(std::filesystem::path const& path)
{
    // O_EXCL makes the open fail with EEXIST when the name is taken, so an existing file is not
    // overwritten.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

std::error_code write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return { errno, std::generic_category() };
        bytes.remove_prefix(static_cast<size_t>(wrote));
    }
    return {};
}

}
