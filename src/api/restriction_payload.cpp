/*
 * Turns a stored restriction into the flat record the page reads, filling in details that only the
 * access token's claims carry. current_restriction is the way in: it maps the stored variant to a
 * kind, and for two kinds decodes the token held in the session to add one more field. Decoding
 * runs from base64url to strict JSON to typed claims, and stops at the first error. The functions
 * share no state, and a token that fails to decode costs only the extra field, not the payload.
 */
#include "src/api/restriction_payload.h"

#include <array>
#include <set>
#include <vector>

namespace tovix::api {

namespace {

template<typename T>
nlohmann::ordered_json or_null(std::optional<T> const& value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The enum's numeric value is the index, so the names must stay in the enum's order and a new
// region needs a name here as well.
char const* region_name(storage::VerificationRegion region)
{
    static constexpr std::array<char const*, 5> names { "uk", "br", "au", "us", "other" };
    return names[static_cast<size_t>(region)];
}

// Parses JSON text, refusing a key given twice in one object.
Result<nlohmann::json, std::string> parse_json_object(std::string_view text)
{
    // One set of seen keys per object still open, innermost last. {"a":1,"b":{"a":2}} passes
    // because the inner "a" goes into its own set, while {"a":1,"a":2} is refused.
    std::vector<std::set<std::string>> keys;
    std::string duplicate;
    auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start) {
            keys.emplace_back();
        } else if (event == Event::object_end) {
            keys.pop_back();
        } else if (event == Event::key && !keys.empty() && duplicate.empty()) {
            // Only the first repeated key is remembered; after that no further keys are recorded,
            // since the document is refused anyway.
            auto name = value.get<std::string>();
            if (!keys.back().insert(name).second)
                duplicate = name;
        }
        // Returning false would drop the value from the result, so parsing goes on and the
        // duplicate is reported afterwards.
        return true;
    };
    nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end(), callback, /* allow_exceptions */ false);
    // Bad syntax is reported ahead of a duplicate key, even when the duplicate came earlier in the
    // text.
    if (parsed.is_discarded())
        return fail(std::string("invalid JSON"));
    if (!duplicate.empty())
        return fail("duplicate field `" + duplicate + "`");
    return parsed;
}

// An absent claim and a null one both leave the field empty, but a claim of the wrong type fails
// the whole read. Other claims are ignored.
Result<JwtClaims, std::string> claims_from(nlohmann::json const& payload)
{
    if (!payload.is_object())
        return fail(std::string("invalid type, expected struct JwtClaims"));
    JwtClaims claims;
    if (auto it = payload.find("restrictionReason"); it != payload.end() && !it->is_null()) {
        if (!it->is_string())
            return fail(std::string("invalid type for `restrictionReason`, expected a string"));
        claims.restriction_reason = it->get<std::string>();
    }
    if (auto it = payload.find("banDetails"); it != payload.end() && !it->is_null()) {
        nlohmann::json const* flag = nullptr;
        if (it->is_object()) {
            if (auto f = it->find("isAgreementCompleted"); f != it->end())
                flag = &*f;
        } else if (it->is_array()) {
            // The array form gives the fields by position, so [true] reads the same as
            // {"isAgreementCompleted":true}.
            if (it->size() != 1)
                return fail(std::string("invalid length, expected struct JwtBanDetails with 1 element"));
            flag = &(*it)[0];
        } else {
            return fail(std::string("invalid type, expected struct JwtBanDetails"));
        }
        if (flag) {
            // A null flag is refused here, unlike a null banDetails, which counts as absent.
            if (!flag->is_boolean())
                return fail(std::string("invalid type for `isAgreementCompleted`, expected a boolean"));
            claims.ban_agreement_completed = flag->get<bool>();
        }
    }
    return claims;
}

AppError jwt_error(std::string const& text) { return AppError::of(AppError::Kind::Auth, "JWT decode failed: " + text); }

}

std::optional<std::string> decode_base64url(std::string_view text)
{
    // Four characters carry three bytes. A single character left over holds only 6 bits, too few
    // for a byte, so no valid text has this length.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '-')
            value = 62;
        else if (c == '_')
            value = 63;
        else
            return std::nullopt;
        // Bits already written stay above the low ones and are masked off or shifted out. For "TQ"
        // the values 19 and 16 make 1232 with 12 bits held; shifting by 4 gives 77, the letter M,
        // and the 4 bits left are zero. "TR" leaves a 1 there and is refused below.
        buffer = (buffer << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    // Leftover bits must be zero in a canonical encoding.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

// Splits from the right: in "h.p.s" the last dot is at 3 and the one before at 1, giving header
// "h" and payload "p". With a further dot the header part would contain it, and the decoder
// refuses that character. The signature part is not looked at.
Result<JwtClaims, AppError> read_token_claims(std::string_view token)
{
    auto last = token.rfind('.');
    if (last == std::string_view::npos || last == 0)
        return fail(jwt_error("the token has no payload segment"));
    auto first = token.rfind('.', last - 1);
    if (first == std::string_view::npos)
        return fail(jwt_error("the token has no payload segment"));

    auto header_bytes = decode_base64url(token.substr(0, first));
    if (!header_bytes)
        return fail(jwt_error("invalid base64url in the header"));
    auto header = parse_json_object(*header_bytes);
    if (!header)
        return fail(jwt_error(header.error()));
    if (!header->is_object())
        return fail(jwt_error("invalid type, expected a token header"));
    // The algorithm must be present and a string, but its value selects nothing here.
    auto alg = header->find("alg");
    if (alg == header->end())
        return fail(jwt_error("missing field `alg`"));
    if (!alg->is_string())
        return fail(jwt_error("invalid type for `alg`, expected a string"));

    auto payload_bytes = decode_base64url(token.substr(first + 1, last - first - 1));
    if (!payload_bytes)
        return fail(jwt_error("invalid base64url in the payload"));
    auto payload = parse_json_object(*payload_bytes);
    if (!payload)
        return fail(jwt_error(payload.error()));
    auto claims = claims_from(*payload);
    if (!claims)
        return fail(jwt_error(claims.error()));
    return *claims;
}

// Fields that a kind does not carry stay empty. The last branch takes any remaining alternative,
// so a new one without a code member fails to compile until it gets its own branch.
RestrictionPayload restriction_kind_payload(storage::Restriction const& value)
{
    using namespace storage::restriction;
    RestrictionPayload payload;
    std::visit(
        [&](auto const& variant) {
            using T = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<T, AgeVerification>) {
                payload.kind = "ageVerification";
                payload.region = region_name(variant.region);
                payload.reason = variant.reason;
            } else if constexpr (std::is_same_v<T, TimedBan>) {
                payload.kind = "timedBan";
                payload.reason = variant.details.reason;
                payload.expires_at = variant.details.expiry_time;
                payload.sub_reason = variant.details.sub_reason;
                payload.automated = variant.details.is_automated;
            } else if constexpr (std::is_same_v<T, TrustVendorRejected>) {
                payload.kind = "trustVendorRejected";
            } else {
                payload.kind = "other";
                payload.reason = variant.code;
            }
        },
        value);
    return payload;
}

std::optional<RestrictionPayload> current_restriction(std::optional<storage::StoredSession> const& session)
{
    if (!session || !session->token || !session->token->restriction)
        return std::nullopt;
    auto payload = restriction_kind_payload(*session->token->restriction);
    if (payload.kind == "timedBan" || payload.kind == "trustVendorRejected") {
        // The stored session_id is what gets decoded as the token. If that fails, a timed ban
        // keeps agreement_completed empty and a vendor rejection keeps reason empty, and the
        // payload is still returned.
        auto claims = read_token_claims(session->token->session_id);
        if (claims) {
            if (payload.kind == "timedBan")
                payload.agreement_completed = claims->ban_agreement_completed;
            else
                payload.reason = claims->restriction_reason;
        }
    }
    return payload;
}

nlohmann::ordered_json restriction_payload_json(RestrictionPayload const& payload)
{
    nlohmann::ordered_json out;
    out["kind"] = payload.kind;
    out["region"] = or_null(payload.region);
    out["reason"] = or_null(payload.reason);
    out["expiresAt"] = or_null(payload.expires_at);
    out["subReason"] = or_null(payload.sub_reason);
    out["automated"] = or_null(payload.automated);
    out["agreementCompleted"] = or_null(payload.agreement_completed);
    return out;
}

}
