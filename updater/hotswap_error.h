#pragma once

// The updater's error. Its display text is the only form in which an updater
// failure reaches the page (as a plain JSON string) or the start-up message.

#include <cstdint>
#include <string>

namespace tovix::updater {

class HotswapError {
public:
    enum class Kind {
        Network,
        Http,
        BundleTooLarge,
        Signature,
        Extraction,
        InvalidManifest,
        Version,
        Config,
        NoPendingUpdate,
        InsecureUrl,
        Io,
        Serialization,
        LockPoisoned,
    };

    static HotswapError network(std::string message) { return { Kind::Network, std::move(message) }; }
    static HotswapError http(std::uint16_t status, std::string message);
    static HotswapError bundle_too_large(std::uint64_t size, std::uint64_t limit);
    static HotswapError signature(std::string message) { return { Kind::Signature, std::move(message) }; }
    static HotswapError extraction(std::string message) { return { Kind::Extraction, std::move(message) }; }
    static HotswapError invalid_manifest(std::string message) { return { Kind::InvalidManifest, std::move(message) }; }
    static HotswapError version(std::string message) { return { Kind::Version, std::move(message) }; }
    static HotswapError config(std::string message) { return { Kind::Config, std::move(message) }; }
    static HotswapError no_pending_update() { return { Kind::NoPendingUpdate, {} }; }
    static HotswapError insecure_url(std::string url) { return { Kind::InsecureUrl, std::move(url) }; }
    // The operating system's own description of the failure.
    static HotswapError io(std::string description) { return { Kind::Io, std::move(description) }; }
    static HotswapError io_from_errno(int error_number);
    static HotswapError serialization(std::string message) { return { Kind::Serialization, std::move(message) }; }
    static HotswapError lock_poisoned() { return { Kind::LockPoisoned, {} }; }

    Kind kind() const { return m_kind; }
    // The payload: the message, the refused URL or the system error text.
    std::string const& detail() const { return m_detail; }
    std::uint16_t status() const { return m_status; }

    // The text shown to the page and printed at start-up.
    std::string message() const;

    bool operator==(HotswapError const&) const = default;

private:
    HotswapError(Kind kind, std::string detail)
        : m_kind(kind)
        , m_detail(std::move(detail))
    {
    }

    Kind m_kind;
    std::string m_detail;
    std::uint16_t m_status { 0 };
    std::uint64_t m_size { 0 };
    std::uint64_t m_limit { 0 };
};

// The text the start-up prints before stopping when the updater cannot be set up.
std::string setup_failure_message(HotswapError const&);

}
