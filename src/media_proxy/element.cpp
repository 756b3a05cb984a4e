/*
 * Answers the video element's requests for media over a socket. The signal handler parses the
 * message and spawns a task, which turns the URI into a local or remote target and opens it as a
 * Response while watching for the element to hang up. A blocking job then writes the header and
 * copies the stream the response names. The socket travels with ElementOpen from the parser to
 * that last job, which closes it, so every outcome after a successful parse, refusals included,
 * has to end in the writer.
 */
#include "src/media_proxy/element.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames, once
// inlined, for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "runtime/select.h"
#include "src/media_proxy/media_uri.h"
#include "src/media_proxy/stream_adapter.h"
#include "src/media_proxy/stream_open.h"
#include "src/media_proxy/stream_plan.h"
#include "src/media_proxy/stream_pump.h"
#include "src/media_proxy/stream_registry.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gio/gunixfdlist.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovix::media {

namespace {

constexpr std::size_t s_copy_buffer = 65536;

// send may take only part of the data, so the loop moves on by what was accepted: of 100 bytes
// with 60 taken, the next call offers the remaining 40. False means the peer can no longer be
// written to, and the caller stops.
bool send_all(int socket, uint8_t const* data, std::size_t size)
{
    while (size > 0) {
        // Never SIGPIPE: a peer that hung up only ends this answer.
        ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Passes over the first offset bytes, then copies until the stream ends, fails or the socket
// refuses data. A skip may cover less than asked, so it repeats: for an offset of 100, a skip of
// 60 is followed by one of 40. A stream that ends during the skip sends nothing.
void copy_stream(uint64_t id, uint64_t offset, int socket)
{
    uint64_t skipped = 0;
    while (skipped < offset) {
        auto n = skip_media_stream(id, offset - skipped);
        if (!n || *n == 0)
            return;
        skipped += *n;
    }
    std::vector<uint8_t> buffer(s_copy_buffer);
    for (;;) {
        auto n = read_media_stream(id, buffer);
        if (!n || *n == 0 || !send_all(socket, buffer.data(), *n))
            return;
    }
}

// A zero timeout makes this a check of the present state, never a wait. POLLRDHUP has to be
// requested; poll reports the other three conditions unasked.
bool peer_hung_up(int socket)
{
    pollfd watched { .fd = socket, .events = POLLRDHUP, .revents = 0 };
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL));
}

// Ends when the element closes its end (it never writes to the socket).
Task<void> wait_for_hang_up(RuntimeHandle rt, int socket, bool& hung_up)
{
    // The descriptor object closes what it holds when it is destroyed, so it gets a duplicate and
    // the original stays open for the writer.
    int watched = ::dup(socket);
    if (watched < 0)
        co_return;
    boost::asio::posix::stream_descriptor descriptor(rt.executor(), watched);
    // A socket becomes readable at end of file as well as on data, so the wake-up alone does not
    // prove a hang-up; peer_hung_up tells the two apart.
    auto [error] = co_await descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!error)
        hung_up = peer_hung_up(socket);
    // A readable socket that is still open: someone wrote to it. Keep waiting
    // on the answer; the writer finds out when it writes.
    if (!hung_up) {
        auto [again] = co_await descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_error, boost::asio::as_tuple(boost::asio::use_awaitable));
        hung_up = !again;
    }
}

// Opens a stored file as if it were an upstream answer, so local and remote media share
// stream_media_body. A path that cannot be formed gives 400; a file that cannot be opened or is
// not a regular file gives 404.
Task<Response> open_local_media_stream(MediaContext const& context, LocalMediaTarget const& target, std::optional<std::string> range_text)
{
    auto data = context.data_dir();
    auto path = data ? media_file_path(*data, target.dir, target.key) : std::nullopt;
    if (!path)
        co_return no_store_response(400);
    auto label = fmt::format("local:{}/{}", target.dir, target.key);
    auto range = parse_range_header(range_text);
    uint64_t const start = requested_start(range);
    struct Opened {
        int fd;
        uint64_t size;
        uint64_t at;
    };
    // File calls can block, so they run off the runtime's own threads. The path is copied into the
    // job.
    auto opening = context.runtime.spawn_blocking([file = *path, start]() -> std::optional<Opened> {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
        struct stat info { };
        // Checking the open descriptor rather than the path means the file tested is the file
        // read. A directory opens read-only without error and is turned away here.
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            return std::nullopt;
        }
        uint64_t size = static_cast<uint64_t>(info.st_size);
        uint64_t at = 0;
        // The seek happens only for a start inside the file. Otherwise, or if the seek fails, at
        // stays 0 and the answer below describes the whole file as a 200.
        if (start > 0 && start < size && ::lseek(fd, static_cast<off_t>(start), SEEK_SET) == static_cast<off_t>(start))
            at = start;
        return Opened { fd, size, at };
    });
    auto opened = co_await std::move(opening);
    if (!opened || !*opened)
        co_return no_store_response(404);
    auto [fd, size, at] = **opened;
    UpstreamAnswer answer;
    answer.content_type = target.content_type;
    answer.body = FileBody(fd);
    if (at > 0) {
        answer.status = 206;
        // The last position is inclusive: a 1000-byte file opened at 200 gives "bytes
        // 200-999/1000".
        answer.content_range = fmt::format("bytes {}-{}/{}", at, size - 1, size);
    } else {
        answer.status = 200;
        answer.exact_length = size;
    }
    co_return stream_media_body(context, std::move(answer), range, std::move(label));
}

// Offset 0 sends no range at all, while 500 becomes "bytes=500-", open to the end. A URI that
// names neither kind of target is answered with 400.
Task<Response> element_response(MediaContext const& context, ElementOpen const& open)
{
    std::optional<std::string> range;
    if (open.offset != 0)
        range = fmt::format("bytes={}-", open.offset);
    auto target = element_target(open.uri);
    if (auto const* local = std::get_if<LocalMediaTarget>(&target)) {
        auto opening = open_local_media_stream(context, *local, range);
        co_return co_await std::move(opening);
    }
    if (auto const* remote = std::get_if<RemoteMediaTarget>(&target)) {
        auto opening = media_stream_answer(context, remote->url, remote->video, range);
        co_return co_await std::move(opening);
    }
    co_return no_store_response(400);
}

}

// The local form is tried first and the remote one only if that fails; the empty variant means
// neither parser accepted the path.
ElementTarget element_target(std::string_view uri)
{
    auto path = media_uri_path(uri);
    if (!path)
        return {};
    if (auto local = parse_local_media_path(*path))
        return std::move(*local);
    if (auto remote = parse_remote_media_path(*path))
        return std::move(*remote);
    return {};
}

std::optional<ElementOpen> parse_media_open_message(WebKitUserMessage* message)
{
    GVariant* parameters = webkit_user_message_get_parameters(message);
    // Extra tuple members are tolerated; only the first two are read.
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(parameters) < 2)
        return std::nullopt;
    GVariant* first = g_variant_get_child_value(parameters, 0);
    GVariant* second = g_variant_get_child_value(parameters, 1);
    std::optional<ElementOpen> open;
    // These are the three types g_variant_get_string accepts, so the check must come before that
    // call.
    bool const texty = g_variant_is_of_type(first, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(first, G_VARIANT_TYPE_OBJECT_PATH)
        || g_variant_is_of_type(first, G_VARIANT_TYPE_SIGNATURE);
    if (texty && g_variant_is_of_type(second, G_VARIANT_TYPE_UINT64))
        open = ElementOpen { .uri = g_variant_get_string(first, nullptr), .offset = g_variant_get_uint64(second), .socket = -1, .own_page = true };
    // The URI is copied into a std::string here, because the variant that owns the text is
    // released just below.
    g_variant_unref(first);
    g_variant_unref(second);
    if (!open)
        return std::nullopt;
    GUnixFDList* list = webkit_user_message_get_fd_list(message);
    if (!list)
        return std::nullopt;
    int count = 0;
    // Stealing moves ownership of the descriptors and the array to this function, so from here
    // each path must close the descriptors it does not return and free the array.
    int* fds = g_unix_fd_list_steal_fds(list, &count);
    if (!fds || count <= 0) {
        g_free(fds);
        return std::nullopt;
    }
    for (int i = 1; i < count; ++i)
        ::close(fds[i]);
    int const socket = fds[0];
    g_free(fds);
    ::fcntl(socket, F_SETFD, FD_CLOEXEC);
    struct stat info { };
    if (::fstat(socket, &info) != 0 || !S_ISSOCK(info.st_mode)) {
        ::close(socket);
        return std::nullopt;
    }
    open->socket = socket;
    return open;
}

// The header goes out for every status, with a total of 0 when there is no stream or its length is
// unknown. Bytes follow only for 200 or 206 with a stream. The stream and the socket are closed
// even when sending fails, since nothing after this call would do it.
void write_media_element_reply(Response const& response, uint64_t offset, int socket)
{
    // The hang-up watch may have left the shared file status non-blocking;
    // the writer waits in send instead.
    if (int flags = ::fcntl(socket, F_GETFL); flags >= 0 && (flags & O_NONBLOCK))
        ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
    uint64_t const status = response.status;
    auto id = response_stream_id(response);
    uint64_t total = 0;
    if (id)
        total = media_stream_len(*id).value_or(0);
    std::array<uint64_t, 2> header { status, total };
    if (send_all(socket, reinterpret_cast<uint8_t const*>(header.data()), sizeof header) && (status == 200 || status == 206) && id)
        copy_stream(*id, offset, socket);
    if (id)
        close_media_stream(*id);
    ::close(socket);
}

// A request from another page gets 403 without opening anything. If the element has already hung
// up, the open is skipped too, but the writer still runs because it is what closes the socket.
Task<void> serve_media_element(MediaContext context, ElementOpen open)
{
    Response response;
    if (!open.own_page) {
        response = no_store_response(403);
    } else if (!peer_hung_up(open.socket)) {
        // Race the open against the element's hang-up, so an open nobody
        // waits for gives its upstream permit back at once.
        std::optional<Response> answered;
        bool hung_up = false;
        // The lambda captures locals by reference, so it and they must stay in this frame until
        // the race has been awaited.
        auto answering = [&]() -> Task<void> {
            auto resolving = element_response(context, open);
            answered = co_await std::move(resolving);
        };
        std::vector<Task<void>> branches;
        auto answer_branch = answering();
        auto hang_up_branch = wait_for_hang_up(context.runtime, open.socket, hung_up);
        branches.push_back(std::move(answer_branch));
        branches.push_back(std::move(hang_up_branch));
        auto racing = first_of(std::move(branches));
        (void)co_await std::move(racing);
        // No answer by the end of the race means the hang-up watch finished first, which becomes a
        // 499.
        response = answered ? std::move(*answered) : no_store_response(499);
    }
    int const socket = open.socket;
    uint64_t const offset = open.offset;
    auto writing = context.runtime.spawn_blocking([response = std::move(response), offset, socket] {
        write_media_element_reply(response, offset, socket);
    });
    (void)co_await std::move(writing);
}

// FALSE leaves messages of other names to other handlers. A malformed message of this name still
// returns TRUE: it is claimed, then dropped without a reply.
gboolean on_media_user_message(WebKitWebContext*, WebKitUserMessage* message, gpointer data)
{
    char const* name = webkit_user_message_get_name(message);
    if (!name || std::strcmp(name, "qvmedia-open") != 0)
        return FALSE;
    auto open = parse_media_open_message(message);
    if (!open)
        return TRUE;
    auto const& road = *static_cast<ElementRoad*>(data);
    // The page is checked now, on the main thread, because the web view may not be touched from
    // the runtime. With no check installed, the request counts as coming from the own page.
    open->own_page = !road.own_page || road.own_page();
    road.context.runtime.spawn(serve_media_element(road.context, std::move(*open))).detach();
    return TRUE;
}

OwnPageCheck main_view_shows(WebKitWebView* view, std::string origin)
{
    // GLib keeps track of a GWeakRef by its address, so it lives on the heap, and copies of the
    // returned function share the one instance.
    auto weak = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* ref) {
        g_weak_ref_clear(ref);
        delete ref;
    });
    g_weak_ref_init(weak.get(), view);
    return [weak, origin = std::move(origin)] {
        auto* shown = static_cast<WebKitWebView*>(g_weak_ref_get(weak.get()));
        if (!shown)
            return false;
        char const* uri = webkit_web_view_get_uri(shown);
        std::string_view text = uri ? uri : "";
        g_object_unref(shown);
        return text.starts_with(origin) && (text.size() == origin.size() || text[origin.size()] == '/');
    };
}

void connect_media_user_messages(WebKitWebContext* context, MediaContext media, OwnPageCheck own_page)
{
    if (!context)
        return;
    // The signal connection owns the road; its destroy callback deletes it once the handler is
    // disconnected or the context goes away.
    auto* road = new ElementRoad { std::move(media), std::move(own_page) };
    g_signal_connect_data(context, "user-message-received", G_CALLBACK(on_media_user_message), road,
        [](gpointer data, GClosure*) { delete static_cast<ElementRoad*>(data); }, GConnectFlags(0));
}

}
