#include "runtime/writer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>

namespace tovix {

namespace {

// The decimal process id at the start of `text`, ended by '-'.
std::optional<pid_t> leading_process_id(std::string_view text)
{
    auto dash = text.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9)
        return std::nullopt;
    pid_t pid = 0;
    for (char c : text.substr(0, dash)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    if (pid <= 0)
        return std::nullopt;
    return pid;
}

}

std::filesystem::path unique_temporary_path(std::filesystem::path const& final_path, std::string_view suffix)
{
    static std::atomic<uint64_t> s_counter { 0 };
    static uint64_t const s_salt = std::random_device {}();
    auto name = final_path.filename().string() + "." + std::to_string(::getpid()) + "-" + std::to_string(s_salt % 1000000) + "-"
        + std::to_string(s_counter.fetch_add(1)) + std::string(suffix);
    return final_path.parent_path() / name;
}

bool is_abandoned_temporary(std::string_view name, std::string_view suffix)
{
    if (suffix.empty() || !name.ends_with(suffix))
        return false;
    name.remove_suffix(suffix.size());
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    auto pid = leading_process_id(name.substr(dot + 1));
    // A process of another user counts as alive.
    return pid && ::kill(*pid, 0) != 0 && errno == ESRCH;
}

void flush_directory(std::filesystem::path const& directory)
{
    int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

}
