#pragma once

// How the page sees a restriction of the current session: in
// "auth:restriction", in sign-in answers and in account_restriction. Two
// details travel only in the access token's claims and are read from there
// (the token's signature is not checked: the service enforces, this only
// shapes the interface).

#include "runtime/result.h"
#include "src/api/app_error.h"
#include "src/storage/session_records.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::api {

struct RestrictionPayload {
    std::string kind; // "ageVerification", "timedBan", "trustVendorRejected", "other"
    std::optional<std::string> region;
    std::optional<std::string> reason;
    std::optional<int64_t> expires_at;
    std::optional<std::string> sub_reason;
    std::optional<bool> automated;
    std::optional<bool> agreement_completed;

    bool operator==(RestrictionPayload const&) const = default;
};

struct JwtClaims {
    std::optional<std::string> restriction_reason;
    std::optional<bool> ban_agreement_completed; // banDetails.isAgreementCompleted
};

RestrictionPayload restriction_kind_payload(storage::Restriction const&);
std::optional<RestrictionPayload> current_restriction(std::optional<storage::StoredSession> const&);
Result<JwtClaims, AppError> read_token_claims(std::string_view access_token);

// All seven keys, in order, null when absent.
nlohmann::ordered_json restriction_payload_json(RestrictionPayload const&);

// RFC 4648 section 5, padding refused.
std::optional<std::string> decode_base64url(std::string_view);

}
