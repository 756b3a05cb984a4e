#pragma once

// What the updater tells the page: the lifecycle and download-progress events
// and the version record its commands answer. Payloads are compact JSON text
// with every key present (null for absent values) in a fixed order.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::updater {

inline constexpr char const* s_lifecycle_event = "hotswap://lifecycle";
inline constexpr char const* s_download_progress_event = "hotswap://download-progress";

// Delivers one event (name, JSON payload) to every page; the shell wires it to
// the framework's event emission. Called from command tasks on any thread.
using EventSink = std::function<void(std::string_view name, std::string const& payload)>;

std::string lifecycle_payload(std::string_view event, std::optional<std::string> const& version,
    std::optional<std::uint64_t> sequence, std::optional<std::string> const& error);

std::string download_progress_payload(std::uint64_t downloaded, std::optional<std::uint64_t> total);

struct HotswapVersionInfo {
    std::optional<std::string> version;
    std::uint64_t sequence { 0 };
    std::string binary_version;
    bool active { false };

    std::string to_json() const;
};

// A JSON string, for the commands that answer a version text.
std::string json_text(std::string_view text);

}
