/*
 * Sorts a Range header into one of four cases and builds HTTP answers for whole bodies, slices and
 * stored files. parse_range_header picks the case; bytes_range_response applies it to a body
 * already in memory, while local_media_answer reads a stored file and either hands it whole to
 * that function or reads one piece for partial_content_response. A Range that cannot be parsed
 * counts as no Range, whereas a well-formed one that starts past the end gets 416. For HEAD the
 * headers describe a body that is left out.
 */
#include "src/media_proxy/range_answers.h"

#include "runtime/digits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

namespace tovix::media {

namespace {

constexpr std::string_view s_octet_stream = "application/octet-stream";

// A carriage return or line feed inside a value could end its header line early and begin a new
// one, so a text holding either, or a zero byte, is refused.
bool is_header_value(std::string_view text)
{
    for (unsigned char c : text)
        if (c == '\r' || c == '\n' || c == 0)
            return false;
    return true;
}

void set_body(Response& response, std::string_view bytes)
{
    response.owned_body.assign(bytes.begin(), bytes.end());
}

// Closes the descriptor on whichever return path local_media_answer takes. An error returned there
// is read from errno before this destructor runs, so close cannot overwrite it.
struct Fd {
    int fd { -1 };
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

std::error_code last_error() { return { errno, std::generic_category() }; }

// Reads exactly `count` bytes at `offset`; an early end is an I/O error.
std::error_code read_exact(int fd, uint64_t offset, std::string& out, uint64_t count)
{
    out.resize(count);
    uint64_t done = 0;
    while (done < count) {
        // pread takes an explicit position, so after a short read the loop goes on at offset +
        // done.
        ssize_t got = ::pread(fd, out.data() + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return last_error();
        // Zero means the file ended first, for example because it shrank after its size was taken.
        if (got == 0)
            return std::make_error_code(std::errc::io_error);
        done += static_cast<uint64_t>(got);
    }
    return {};
}

}

std::optional<uint64_t> parse_u64(std::string_view text)
{
    return parse_decimal_u64(text);
}

// Accepts a single range in three forms: "bytes=100-" gives RangeFrom 100, "bytes=100-199" gives
// RangeBounded with both ends included, and "bytes=-500" gives RangeSuffix 500. A list, a reversed
// pair such as "bytes=9-3" or a number that does not parse gives monostate.
ByteRange parse_range_header(std::optional<std::string_view> text)
{
    if (!text || text->size() <= 6 || !text->starts_with("bytes="))
        return std::monostate {};
    auto rest = text->substr(6);
    auto dash = rest.find('-');
    if (dash == std::string_view::npos || rest.find(',') != std::string_view::npos)
        return std::monostate {};
    auto left = rest.substr(0, dash);
    auto right = rest.substr(dash + 1);
    if (left.empty()) {
        if (auto n = parse_u64(right))
            return RangeSuffix { *n };
        return std::monostate {};
    }
    auto start = parse_u64(left);
    if (!start)
        return std::monostate {};
    if (right.empty())
        return RangeFrom { *start };
    auto end = parse_u64(right);
    if (end && *end >= *start)
        return RangeBounded { *start, *end };
    return std::monostate {};
}

Response no_store_response(uint16_t status)
{
    Response response;
    response.status = status;
    response.headers.add("cache-control", "no-store");
    return response;
}

// A content type unfit for a header turns the whole answer into a 500, so a caller must look at
// the status before adding headers that belong to the status it asked for.
Response body_response(std::optional<std::string> const& content_type, std::string_view body, uint16_t status, HeadOnly head, CacheControl cache)
{
    std::string_view type = content_type ? std::string_view(*content_type) : s_octet_stream;
    if (!is_header_value(type))
        return no_store_response(500);
    Response response;
    response.status = status;
    response.headers.add("content-type", type);
    response.headers.add("content-length", std::to_string(body.size()));
    response.headers.add("cache-control", cache == CacheControl::NoStore ? "no-store" : "private, max-age=604800, immutable");
    if (head == HeadOnly::No)
        set_body(response, body);
    return response;
}

Response bytes_range_response(MediaBody const& media, std::optional<std::string_view> range, HeadOnly head, CacheControl cache)
{
    std::string_view body = media.body ? std::string_view(*media.body) : std::string_view();
    uint64_t const length = body.size();
    auto parsed = parse_range_header(range);
    Response response;
    if (std::holds_alternative<std::monostate>(parsed)) {
        response = body_response(media.content_type, body, 200, head, cache);
    } else {
        uint64_t first = 0;
        uint64_t last = 0;
        bool satisfiable = true;
        if (auto* from = std::get_if<RangeFrom>(&parsed)) {
            first = from->start;
            // For an empty body this wraps to the largest u64, but the value goes unused: first <
            // length cannot hold, and the answer is 416.
            last = length - 1;
        } else if (auto* bounded = std::get_if<RangeBounded>(&parsed)) {
            first = bounded->start;
            // A range may run past the end: 900-5000 of 1000 bytes becomes 900-999, a slice of 100
            // bytes.
            last = std::min(bounded->end, length - 1);
        } else {
            auto n = std::get<RangeSuffix>(parsed).length;
            satisfiable = length != 0 && n != 0;
            // Of 1000 bytes, a suffix of 300 starts at 700; a suffix of 5000 is cut to the length
            // and starts at 0.
            first = length - std::min(n, length);
            last = length - 1;
        }
        if (satisfiable && first < length) {
            response = body_response(media.content_type, body.substr(first, last - first + 1), 206, head, cache);
            if (response.status == 206)
                response.headers.add("content-range", fmt::format("bytes {}-{}/{}", first, last, length));
        } else {
            response = no_store_response(416);
            response.headers.add("content-range", fmt::format("bytes */{}", length));
        }
    }
    response.headers.add("accept-ranges", "bytes");
    return response;
}

Response partial_content_response(Piece const& piece, HeadOnly head)
{
    std::string_view type = piece.content_type ? std::string_view(*piece.content_type) : s_octet_stream;
    // An empty piece has no last byte to name in content-range: start + 0 - 1 would lie before
    // start, and would wrap when start is 0.
    if (!is_header_value(type) || piece.body.empty())
        return no_store_response(500);
    Response response;
    response.status = 206;
    response.headers.add("content-type", type);
    response.headers.add("content-length", std::to_string(piece.body.size()));
    std::string total = piece.total ? std::to_string(*piece.total) : std::string("*");
    response.headers.add("content-range", fmt::format("bytes {}-{}/{}", piece.start, piece.start + piece.body.size() - 1, total));
    response.headers.add("accept-ranges", "bytes");
    response.headers.add("cache-control", "no-store");
    if (head == HeadOnly::No)
        set_body(response, piece.body);
    return response;
}

Response range_not_satisfiable_response(std::optional<uint64_t> total)
{
    auto response = no_store_response(416);
    if (total)
        response.headers.add("content-range", fmt::format("bytes */{}", *total));
    return response;
}

std::variant<Response, std::error_code> local_media_answer(StoredFileRequest const& request)
{
    // HEAD needs only the size, so the file is not opened; the Range and the kind play no part
    // here.
    if (request.head == HeadOnly::Yes) {
        struct stat info {};
        if (::stat(request.path.c_str(), &info) != 0)
            return last_error();
        Response response;
        response.status = 200;
        response.headers.add("content-type", request.content_type.value_or(std::string(s_octet_stream)));
        response.headers.add("content-length", std::to_string(info.st_size));
        response.headers.add("accept-ranges", "bytes");
        response.headers.add("cache-control", "no-store");
        return response;
    }
    Fd file { ::open(request.path.c_str(), O_RDONLY | O_CLOEXEC) };
    if (file.fd < 0)
        return last_error();
    struct stat info {};
    if (::fstat(file.fd, &info) != 0)
        return last_error();
    uint64_t const size = static_cast<uint64_t>(info.st_size);
    std::string bytes;
    // Kind "m" is served piecewise: a successful answer is 206 with at most largest_piece bytes,
    // even when no Range was sent, and its content-range gives the full size so that the reader
    // can ask for more.
    if (request.kind == 'm') {
        auto parsed = parse_range_header(request.range);
        uint64_t start = 0;
        uint64_t wanted = UINT64_MAX;
        if (auto* from = std::get_if<RangeFrom>(&parsed)) {
            start = from->start;
        } else if (auto* bounded = std::get_if<RangeBounded>(&parsed)) {
            start = bounded->start;
            wanted = bounded->end - bounded->start + 1;
        } else if (auto* suffix = std::get_if<RangeSuffix>(&parsed)) {
            wanted = std::min(suffix->length, size);
            start = size - wanted;
        }
        // Also catches an empty file and a suffix of 0, since in both cases start equals size.
        if (start >= size)
            return range_not_satisfiable_response(size);
        // For a file of 5000000 bytes and "bytes=4000000-", wanted is the u64 maximum, 1000000
        // bytes are left and the piece limit is 2097152, so 1000000 bytes are read.
        if (auto error = read_exact(file.fd, start, bytes, std::min({ wanted, size - start, largest_piece })))
            return error;
        return partial_content_response(Piece { size, std::move(bytes), request.content_type, start }, HeadOnly::No);
    }
    // Kind "l" is read whole and then sliced: the page uses it for pictures.
    if (auto error = read_exact(file.fd, 0, bytes, size))
        return error;
    auto shared = std::make_shared<std::string const>(std::move(bytes));
    return bytes_range_response(MediaBody { request.content_type, shared }, request.range, HeadOnly::No, CacheControl::NoStore);
}

}
