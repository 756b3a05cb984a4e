/*
 * Decides whether an opened answer can serve the requested start. check_stream_answer weighs the
 * status, length and Content-Range against that start; a plan to stream then says where the body
 * begins and how many leading bytes a skip may pass without reading. FileBody shares ownership of
 * a descriptor.
 */
#include "src/media_proxy/stream_plan.h"

#include <fmt/format.h>
#include <unistd.h>

namespace tovix::media {

// The last shared copy closes the descriptor. A negative one is never closed, but its holder is
// still freed.
FileBody::FileBody(int fd)
    : m_fd(new int(fd), [](int const* owned) {
        if (*owned >= 0)
            ::close(*owned);
        delete owned;
    })
{
}

uint64_t requested_start(ByteRange const& range)
{
    if (auto const* from = std::get_if<RangeFrom>(&range))
        return from->start;
    if (auto const* bounded = std::get_if<RangeBounded>(&range))
        return bounded->start;
    return 0;
}

namespace {

struct UpstreamSpan {
    uint64_t first;
    uint64_t total;
};

// "bytes a-b/c"; b is not read, "*" fails.
std::optional<UpstreamSpan> parse_content_range(std::string_view value)
{
    constexpr std::string_view prefix = "bytes ";
    if (!value.starts_with(prefix))
        return std::nullopt;
    value.remove_prefix(prefix.size());
    auto slash = value.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto span = value.substr(0, slash);
    auto dash = span.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    auto first = parse_u64(span.substr(0, dash));
    auto total = parse_u64(value.substr(slash + 1));
    if (!first || !total)
        return std::nullopt;
    return UpstreamSpan { *first, *total };
}

}

StreamPlan check_stream_answer(uint16_t status, std::optional<uint64_t> exact_length, std::optional<std::string> const& content_range, uint64_t start)
{
    if (status == 200) {
        if (start == 0)
            return PlanStream { .status = 200, .content_range = std::nullopt, .total = exact_length.value_or(0) };
        // Without a length there is no total to put in Content-Range and no way to tell whether
        // the start lies past the end.
        if (!exact_length)
            return PlanUnsized {};
        uint64_t const length = *exact_length;
        if (start >= length)
            return PlanRefusal { 416, start };
        // The body still begins at byte 0, so the allowance covers the unwanted part: start 400 of
        // 1000 gives "bytes 400-999/1000" and an allowance of 400.
        return PlanStream {
            .status = 206,
            .content_range = fmt::format("bytes {}-{}/{}", start, length - 1, length),
            .total = length,
            .first_byte = 0,
            .skip_allowance = start,
        };
    }
    if (status == 206) {
        auto span = content_range ? parse_content_range(*content_range) : std::nullopt;
        // A span may begin before the start, never after it. Requiring the start to be below the
        // total also rules out a total of 0, so total - 1 cannot wrap.
        if (!span || span->first > start || start >= span->total)
            return PlanRefusal { 502, start };
        return PlanStream {
            .status = 206,
            .content_range = fmt::format("bytes {}-{}/{}", start, span->total - 1, span->total),
            .total = span->total,
            .first_byte = span->first,
        };
    }
    // Other 2xx and the 4xx and 5xx statuses pass through unchanged; anything else, such as a 304,
    // becomes 502.
    if ((status > 200 && status < 300) || (status >= 400 && status < 600))
        return PlanRefusal { status, start };
    return PlanRefusal { 502, start };
}

}
