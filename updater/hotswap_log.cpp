/*
 * Hands each line to the installed sink through a shared pointer guarded by a mutex.
 */
#include "updater/hotswap_log.h"

#include <memory>
#include <mutex>

namespace tovix::updater {

namespace {
std::mutex s_sink_mutex;
std::shared_ptr<LogSink const> s_sink;
}

void set_log_sink(LogSink sink)
{
    auto replacement = sink ? std::make_shared<LogSink const>(std::move(sink)) : nullptr;
    std::lock_guard guard(s_sink_mutex);
    s_sink = std::move(replacement);
}

void log_line(LogLevel level, std::string line)
{
    std::shared_ptr<LogSink const> sink;
    {
        std::lock_guard guard(s_sink_mutex);
        // The copy keeps the sink alive if it is replaced during the call. Calling it unlocked
        // lets a sink log or replace itself without deadlock.
        sink = s_sink;
    }
    if (sink)
        (*sink)(level, line);
}

}
