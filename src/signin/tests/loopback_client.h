#pragma once

// A plain TCP client for the loopback listener's tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tovix::signin::test {

// A socket connected to 127.0.0.1:`port`, or -1.
inline int connect_to(std::uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Gives up after 10 s rather than hang when no answer comes.
inline void limit_reads(int fd)
{
    timeval limit { .tv_sec = 10, .tv_usec = 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// Sends all of `bytes` (the listener may stop reading part way).
inline void send_all(int fd, std::string const& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        auto got = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (got <= 0)
            return;
        sent += static_cast<std::size_t>(got);
    }
}

// Whether a socket listens on 127.0.0.1:`port`, as the kernel's socket table
// says. Reading the table leaves the listener alone, where a probing
// connection would be one more client for it to serve.
inline bool listening_on(std::uint16_t port)
{
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state;
        fields >> slot >> local_address >> remote_address >> state;
        if (local_address == local && state == "0A")
            return true;
    }
    return false;
}

// Everything up to the end of the stream; closes the socket.
inline std::string read_all(int fd)
{
    std::string answer;
    char buffer[512];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        answer.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    return answer;
}

}
