/*
 * Builds the errors that carry numbers and renders every kind as text. The factories set the kind
 * and detail through the private constructor and then fill in the numeric fields, of which
 * message() reads only those that belong to the kind.
 */
#include "updater/hotswap_error.h"

#include <cstring>
#include <fmt/format.h>

namespace tovix::updater {

HotswapError HotswapError::http(std::uint16_t status, std::string message)
{
    HotswapError error { Kind::Http, std::move(message) };
    error.m_status = status;
    return error;
}

// The detail stays empty because message() composes this text from the two numbers.
HotswapError HotswapError::bundle_too_large(std::uint64_t size, std::uint64_t limit)
{
    HotswapError error { Kind::BundleTooLarge, {} };
    error.m_size = size;
    error.m_limit = limit;
    return error;
}

// On Linux, 2 becomes "No such file or directory (os error 2)", and message() puts "I/O error: "
// in front.
HotswapError HotswapError::io_from_errno(int error_number)
{
    return io(fmt::format("{} (os error {})", std::strerror(error_number), error_number));
}

std::string HotswapError::message() const
{
    // There is no default case, so compilers can warn when a new Kind has no text. The return
    // after the switch covers values outside the enumeration.
    switch (m_kind) {
    case Kind::Network:
        return "network error: " + m_detail;
    case Kind::Http:
        return fmt::format("HTTP {}: {}", m_status, m_detail);
    case Kind::BundleTooLarge:
        return fmt::format("bundle too large: {} bytes exceeds limit of {} bytes", m_size, m_limit);
    case Kind::Signature:
        return "signature verification failed: " + m_detail;
    case Kind::Extraction:
        return "extraction failed: " + m_detail;
    case Kind::InvalidManifest:
        return "invalid manifest: " + m_detail;
    case Kind::Version:
        return "version error: " + m_detail;
    case Kind::Config:
        return "configuration error: " + m_detail;
    case Kind::NoPendingUpdate:
        return "no pending update \u2014 call check first";
    case Kind::InsecureUrl:
        return "insecure URL rejected: " + m_detail + " (set require_https = false to allow)";
    case Kind::Io:
        return "I/O error: " + m_detail;
    case Kind::Serialization:
        return "serialization error: " + m_detail;
    case Kind::LockPoisoned:
        return "internal state error: lock poisoned";
    }
    return "unknown updater error";
}

std::string setup_failure_message(HotswapError const& error)
{
    return "failed to initialize hotswap plugin: " + error.message();
}

}
