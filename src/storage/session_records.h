#pragma once

// The records the session layer keeps in the kernel key store. The session,
// restriction, device and signing-key records are the service client's own
// types, stored as they are; the saved-account records belong here. Their
// stored byte forms live in the codec files beside this one.

#include "tovix-api/src/auth/session_records.h"
#include "tovix-api/src/client/device_info.h"
#include "tovix-api/src/signing/request_signer.h"

#include <cstdint>
#include <string>

namespace tovix::storage {

using api::BanDetails;
using api::Credentials;
using api::DeviceInfo;
using api::DeviceSigningKey;
using api::Restriction;
using api::StoredSession;
using api::StoredToken;
using api::VerificationRegion;

namespace restriction {
using api::AgeVerification;
using api::TimedBan;
using api::TrustVendorRejected;
using Other = api::OtherRestriction;
}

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
