#pragma once

// The payload of "backup-export-progress" and "backup-import-progress", and
// the emitter that sends a table's start and end always and row events at
// most once per 150 ms.

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tovix::backup {

struct BackupProgress {
    std::string table;
    std::uint64_t table_index = 0;
    std::uint64_t table_count = 0;
    std::uint64_t rows_done = 0;
    std::optional<std::uint64_t> rows_total;
};

// Keys in the record's order; rowsTotal left out when absent.
nlohmann::ordered_json progress_payload(BackupProgress const& progress);

class ProgressEmitter {
public:
    using Sink = std::function<void(BackupProgress const&)>;
    using Clock = std::function<std::chrono::nanoseconds()>;

    // Without a clock the monotonic clock is used.
    explicit ProgressEmitter(Sink sink, Clock clock = {});

    void emit(BackupProgress const& progress);
    void emit_throttled(BackupProgress const& progress);

    static constexpr std::chrono::nanoseconds interval = std::chrono::milliseconds(150);

private:
    void send(BackupProgress const& progress, std::chrono::nanoseconds now);

    Sink m_sink;
    Clock m_clock;
    std::optional<std::chrono::nanoseconds> m_last;
};

}
