#pragma once

// A file descriptor closed when it goes out of scope.

#include <cstring>
#include <string>
#include <unistd.h>

namespace tovix::backup {

inline std::string errno_text(int error)
{
    return std::strerror(error);
}

class FileHandle {
public:
    explicit FileHandle(int fd) : m_fd(fd) { }
    FileHandle(FileHandle const&) = delete;
    FileHandle& operator=(FileHandle const&) = delete;
    ~FileHandle() { close(); }

    int get() const { return m_fd; }
    // Closes now, for callers that must see the result of close().
    int close()
    {
        int result = m_fd >= 0 ? ::close(m_fd) : 0;
        m_fd = -1;
        return result;
    }

private:
    int m_fd;
};

}
