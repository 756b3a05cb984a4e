// The "qvmedia-open" message as the web process can send it: WebKit carries
// the parameters as a type string and serialized bytes (rebuilt untrusted on
// this side) and any number of descriptors. The message reads only with a
// socket first, and every descriptor the answer does not hold is closed.
//
// Input: one byte of descriptor plan (bit 7: no list; bits 0-1: how many;
// bits 2-4: which are sockets), the type string up to a NUL (empty: no
// parameters), then the serialized parameters.

#include "src/media_proxy/element.h"

#include <gio/gunixfdlist.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tovix::media;

namespace {

bool is_open(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Builds the descriptors the plan names; `kept` holds this side's ends.
GUnixFDList* descriptors(std::uint8_t plan, std::vector<int>& sent, std::vector<int>& kept)
{
    if (plan & 0x80)
        return nullptr;
    std::vector<int> fds;
    for (int i = 0; i < (plan & 3); ++i) {
        int pair[2];
        bool const socket = plan & (4 << i);
        if (socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 : ::pipe2(pair, O_CLOEXEC) != 0)
            std::abort();
        fds.push_back(pair[0]);
        kept.push_back(pair[1]);
    }
    sent = fds;
    return fds.empty() ? g_unix_fd_list_new() : g_unix_fd_list_new_from_array(fds.data(), static_cast<gint>(fds.size()));
}

GVariant* parameters(std::uint8_t const* data, std::size_t size)
{
    auto const* end = static_cast<std::uint8_t const*>(std::memchr(data, 0, size));
    if (!end || end == data)
        return nullptr;
    std::string type(reinterpret_cast<char const*>(data), static_cast<std::size_t>(end - data));
    // A value's type is always definite ("?" and "*" only match types).
    if (!g_variant_type_string_is_valid(type.c_str()) || !g_variant_type_is_definite(G_VARIANT_TYPE(type.c_str())))
        return nullptr;
    std::size_t const used = static_cast<std::size_t>(end - data) + 1;
    GBytes* bytes = g_bytes_new(end + 1, size - used);
    GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE(type.c_str()), bytes, FALSE);
    g_bytes_unref(bytes);
    return value;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::vector<int> sent;
    std::vector<int> kept;
    GUnixFDList* list = descriptors(data[0], sent, kept);
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list("qvmedia-open", parameters(data + 1, size - 1), list);
    g_object_ref_sink(message);
    if (list)
        g_object_unref(list);
    auto open = parse_media_open_message(message);
    g_object_unref(message);

    if (open) {
        struct stat info { };
        if (sent.empty() || open->socket != sent.front() || ::fstat(open->socket, &info) != 0 || !S_ISSOCK(info.st_mode))
            std::abort();
        auto target = element_target(open->uri);
        if (auto const* remote = std::get_if<RemoteMediaTarget>(&target); remote && !remote->url.starts_with("https://"))
            std::abort();
        ::close(open->socket);
    }
    for (int fd : sent) {
        if (is_open(fd))
            std::abort();
    }
    for (int fd : kept)
        ::close(fd);
    return 0;
}
