#pragma once

// The records the session layer keeps in the kernel key store. Their stored
// byte forms live in the codec files beside this one.
//
// FIXME: Credentials, Restriction, BanDetails, DeviceSigningKey and DeviceInfo
// are the service client's own types; adopt its definitions once the client
// library lands and keep only StoredSession/StoredToken and the saved-account
// records here.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovix::storage {

enum class VerificationRegion : uint8_t {
    Uk,
    Br,
    Au,
    Us,
    Other,
};

struct BanDetails {
    std::optional<int64_t> expiry_time;
    std::optional<std::string> reason;
    std::optional<std::string> sub_reason;
    bool is_automated { false };

    bool operator==(BanDetails const&) const = default;
};

namespace restriction {
struct AgeVerification {
    VerificationRegion region { VerificationRegion::Other };
    std::string reason;
    bool operator==(AgeVerification const&) const = default;
};
struct TimedBan {
    BanDetails details;
    bool operator==(TimedBan const&) const = default;
};
struct TrustVendorRejected {
    bool operator==(TrustVendorRejected const&) const = default;
};
struct Other {
    std::string code;
    bool operator==(Other const&) const = default;
};
}

// Variant order is the stored variant index.
using Restriction = std::variant<restriction::AgeVerification, restriction::TimedBan,
    restriction::TrustVendorRejected, restriction::Other>;

struct Credentials {
    std::string email;
    std::optional<std::string> profile_id;
    std::string auth_token; // the refresh token

    bool operator==(Credentials const&) const = default;
};

struct StoredToken {
    std::string session_id; // the access token
    uint64_t expires_at { 0 };
    std::optional<Restriction> restriction;

    bool operator==(StoredToken const&) const = default;
};

struct StoredSession {
    Credentials credentials;
    std::optional<StoredToken> token;

    bool operator==(StoredSession const&) const = default;
};

struct DeviceSigningKey {
    std::string key; // 32-byte P-256 scalar, base64url without padding
    std::string user_id;

    bool operator==(DeviceSigningKey const&) const = default;
};

struct DeviceInfo {
    uint8_t device_type { 2 };
    std::string device_id;
    std::string os;
    std::string screen_resolution;
    std::string total_ram;
    std::string advertising_id;
    std::string device_model;
    std::string manufacturer;
    std::string timezone;
    std::string locale;
    std::string accept_language;
    std::string build_id;

    bool operator==(DeviceInfo const&) const = default;
};

struct SavedAccount {
    StoredSession session;
    DeviceInfo device;

    bool operator==(SavedAccount const&) const = default;
};

struct SavedAccountMeta {
    std::string profile_id;
    std::string email;
    uint64_t last_used_at { 0 };

    bool operator==(SavedAccountMeta const&) const = default;
};

}
