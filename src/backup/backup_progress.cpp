/*
 * Turns progress records into JSON and passes them to a sink, directly or rate-limited. Both ways
 * share the time of the last send, so a direct one also holds back throttled ones for the next
 * interval.
 */
#include "src/backup/backup_progress.h"

namespace tovix::backup {

nlohmann::ordered_json progress_payload(BackupProgress const& progress)
{
    nlohmann::ordered_json payload {
        { "table", progress.table },
        { "tableIndex", progress.table_index },
        { "tableCount", progress.table_count },
        { "rowsDone", progress.rows_done },
    };
    if (progress.rows_total)
        payload["rowsTotal"] = *progress.rows_total;
    return payload;
}

ProgressEmitter::ProgressEmitter(Sink sink, Clock clock)
    : m_sink(std::move(sink))
    , m_clock(std::move(clock))
{
    if (!m_clock) {
        m_clock = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
    }
}

void ProgressEmitter::send(BackupProgress const& progress, std::chrono::nanoseconds now)
{
    m_last = now;
    if (m_sink)
        m_sink(progress);
}

void ProgressEmitter::emit(BackupProgress const& progress)
{
    send(progress, m_clock());
}

void ProgressEmitter::emit_throttled(BackupProgress const& progress)
{
    auto now = m_clock();
    // A held-back record is dropped, not queued. The first passes, as does one exactly 150 ms
    // after the last.
    if (m_last && now - *m_last < interval)
        return;
    send(progress, now);
}

}
