#pragma once

// Media sessions: one per remote video (by its stable key), used by the
// scheme road for videos. A session keeps at most two upstream answers open
// ("ranges") and about 2 MiB of bytes behind each position served, so that
// sequential reads and short forward seeks go on reading one upstream body
// and short backward seeks cost nothing upstream.
//
// The table's lock is a plain mutex held only for a lookup, an insertion or
// a removal; each session has an asynchronous lock of its own that a read
// holds for its whole length. Nothing ever waits for a session's lock while
// holding the table's.

#include "runtime/mutex.h"
#include "runtime/runtime.h"
#include "runtime/task_handle.h"
#include "src/media_proxy/stream_plan.h"

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovix::media {

inline constexpr std::size_t session_table_size = 4;
inline constexpr std::size_t session_range_count = 2;
inline constexpr uint64_t session_reach = 1048576;
inline constexpr uint64_t session_trail = 2097152;
inline constexpr Duration session_range_idle = std::chrono::milliseconds(250);
inline constexpr Duration session_reaper_delay = std::chrono::seconds(20);
inline constexpr Duration session_stall = std::chrono::seconds(1);

// Cached bytes start .. start + length of one upstream answer, and the
// answer's body while it is still being read ("open").
struct SessionRange {
    std::deque<std::string> chunks;
    std::optional<AnswerBody> reader;
    TimePoint last_used {};
    uint64_t start { 0 };
    uint64_t length { 0 };
    // Body bytes still to drop before the byte that belongs at `start`.
    uint64_t skip { 0 };
    std::optional<Permit> permit;

    uint64_t end() const { return start + length; }
    bool is_open() const { return reader.has_value(); }
    // Drops the reader and gives its upstream permit back; the bytes stay.
    void close();
};

struct MediaSession {
    std::optional<uint64_t> total;
    // In the order they were opened: ties go to the earlier.
    std::vector<SessionRange> ranges;
    std::optional<std::string> content_type;
};

// A session and the lock a read holds over it.
struct SessionSlot {
    Mutex lock;
    MediaSession session;
};
using SessionHandle = std::shared_ptr<SessionSlot>;

// The range that can serve `offset`: one that holds it, or an open one that
// reaches it by reading at most `session_reach` further; the nearest end wins.
std::optional<std::size_t> choose_session_range(std::vector<SessionRange> const&, uint64_t offset);
// The least recently used range (the earlier on equal instants).
std::size_t oldest_session_range(std::vector<SessionRange> const&);
// Drops ranges idle for `session_range_idle` or longer.
void drop_idle_ranges(MediaSession&, TimePoint now);

class MediaSessions : public std::enable_shared_from_this<MediaSessions> {
public:
    // Finds or creates the key's session and marks it used; when the table is
    // full, the least recently used session nobody holds makes room first.
    SessionHandle get_or_create(std::string const& key, TimePoint now);
    // Replaces the key's reaper by a new one that removes the session
    // `session_reaper_delay` after its last use, if nobody holds it then.
    void arm_reaper(std::string const& key, RuntimeHandle const&);
    // The reaper's check: removes the key's session when nobody holds it and
    // its last use lies `session_reaper_delay` or more before `now`.
    void reap(std::string const& key, TimePoint now);
    // Drops the idle ranges of every session not being read.
    void sweep_idle_ranges(TimePoint now);
    // Empties the table; sessions still being read end with their reads.
    void clear();
    std::size_t size() const;
    bool contains(std::string const& key) const;

private:
    struct Entry {
        std::optional<TaskHandle<void>> reaper;
        SessionHandle session;
        TimePoint last_access {};
    };

    mutable std::mutex m_mutex;
    std::map<std::string, Entry, std::less<>> m_entries;
};

}
