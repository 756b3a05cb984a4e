#pragma once

// An opened answer (from the media host, the memory cache or a stored file)
// and its check against the start the requester asked for: stream it, refuse
// it with a status, or give up on an unsized answer to a seek.

#include "runtime/semaphore.h"
#include "src/media_proxy/range_answers.h"
#include "tovix-api/src/media/media_client.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tovix::media {

// A cached body handed out in pieces.
struct MemoryBody {
    Body bytes;
    std::size_t offset { 0 };
};
// An open file, read from its current position. A read that runs on the
// blocking pool shares the descriptor, so it is never closed (and its
// number reused by another open) while a read that lost its waiter still
// runs.
struct FileBody {
    FileBody() = default;
    explicit FileBody(int fd);
    std::shared_ptr<int const> shared() const { return m_fd; }

private:
    std::shared_ptr<int const> m_fd;
};
using AnswerBody = std::variant<api::MediaLiveResponse, MemoryBody, FileBody>;

struct UpstreamAnswer {
    uint16_t status { 0 };
    std::optional<std::string> content_type;
    std::optional<std::string> content_range;
    std::optional<std::string> accept_ranges;
    std::optional<uint64_t> exact_length;
    AnswerBody body;
    std::optional<Permit> permit;
};

struct PlanStream {
    uint16_t status { 200 };
    std::optional<std::string> content_range;
    uint64_t total { 0 };
    uint64_t first_byte { 0 };
    uint64_t skip_allowance { 0 };
};
struct PlanUnsized { };
struct PlanRefusal {
    uint16_t status;
    uint64_t start;
};
using StreamPlan = std::variant<PlanStream, PlanUnsized, PlanRefusal>;

// The start of an open or closed Range; 0 for anything else.
uint64_t requested_start(ByteRange const&);

StreamPlan check_stream_answer(uint16_t status, std::optional<uint64_t> exact_length, std::optional<std::string> const& content_range, uint64_t start);

}
