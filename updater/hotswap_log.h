#pragma once

// The updater's diagnostics. Every line starts with "[hotswap] " and goes to
// one process-wide sink that the shell installs; with no sink nothing is shown.
// Safe to call from any thread.

#include <fmt/format.h>
#include <functional>
#include <string>
#include <string_view>

namespace tovix::updater {

enum class LogLevel {
    Error,
    Warning,
    Info,
    Debug,
};

using LogSink = std::function<void(LogLevel, std::string_view line)>;

// Replaces the sink; an empty function removes it.
void set_log_sink(LogSink);

void log_line(LogLevel, std::string line);

template<typename... Args>
void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args)
{
    log_line(level, fmt::format(format, std::forward<Args>(args)...));
}

}
