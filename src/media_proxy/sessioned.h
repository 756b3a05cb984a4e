#pragma once

// The sessioned read: up to 2 MiB of a remote video at an offset, served
// from the session's ranges, opening one upstream when none fits.

#include "src/media_proxy/media_context.h"
#include "src/media_proxy/range_answers.h"
#include "src/media_proxy/session.h"

#include <expected>
#include <string>

namespace tovix::media {

inline constexpr Duration session_head_deadline = std::chrono::seconds(45);

struct SessionFailure {
    enum class Kind : uint8_t { Status, Upstream, Timeout };
    Kind kind { Kind::Status };
    uint16_t status { 0 };
    std::string message;
};
// The bytes read, with the session's total and content type, or why not.
using SessionedRead = std::expected<Piece, SessionFailure>;

struct SessionSource {
    std::string url;
    bool video { true };
};

// The caller holds `slot`'s lock for the whole read; cancelling the read
// leaves the session consistent.
Task<SessionedRead> run_media_session(MediaContext const&, SessionSlot& slot, SessionSource const&, uint64_t offset, uint64_t length);

}
