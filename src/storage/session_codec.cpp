/*
 * Encodes and decodes login sessions with their tokens and restrictions, and device signing keys.
 * The encode and decode functions set up a writer or reader; write_stored_session and
 * read_stored_session do the work on one supplied by the caller, so a session can also sit inside
 * a larger record. Writing uses one fixed form with named keys, while reading also accepts the
 * other forms known to read_record and choose_variant. Nested readers mostly take a head that is
 * already read, which lets the caller handle nil first.
 */
#include "src/storage/session_codec.h"

#include "src/storage/record_reader.h"

#include <array>
#include <fmt/format.h>

namespace tovix::storage {

using Kind = MsgpackHead::Kind;

namespace {

// The position is part of the stored format: read_restriction switches on it, and stored data may
// name a variant by number. Add new names at the end, and update the switch and the index range in
// its error text.
constexpr std::array<std::string_view, 4> restriction_names { "AgeVerification", "TimedBan", "TrustVendorRejected", "Other" };
// Indexes are cast straight to and from VerificationRegion, so the enum values must run from 0 in
// this same order.
constexpr std::array<std::string_view, 5> region_names { "Uk", "Br", "Au", "Us", "Other" };

constexpr std::array<std::string_view, 2> session_fields { "credentials", "token" };
// A session without a token entry is valid and decodes with no token.
constexpr std::array<bool, 2> session_defaults { false, true };
constexpr RecordShape session_shape { "struct StoredSession", session_fields, session_defaults, "struct StoredSession with 2 elements" };

constexpr std::array<std::string_view, 3> credentials_fields { "email", "profile_id", "auth_token" };
// The profile_id default helps only the map form. In an array the required auth_token comes after
// it, so all three elements must be present.
constexpr std::array<bool, 3> credentials_defaults { false, true, false };
constexpr RecordShape credentials_shape { "struct Credentials", credentials_fields, credentials_defaults, "struct Credentials with 3 elements" };

constexpr std::array<std::string_view, 3> token_fields { "session_id", "expires_at", "restriction" };
// The restriction is last, so it may be left out in both forms: an array of two elements is a full
// token.
constexpr std::array<bool, 3> token_defaults { false, false, true };
constexpr RecordShape token_shape { "struct StoredToken", token_fields, token_defaults, "struct StoredToken with 3 elements" };

constexpr std::array<std::string_view, 2> age_fields { "region", "reason" };
constexpr std::array<bool, 2> age_defaults { false, false };
constexpr RecordShape age_shape { "struct variant Restriction::AgeVerification", age_fields, age_defaults,
    "struct variant Restriction::AgeVerification with 2 elements" };

constexpr std::array<std::string_view, 4> ban_fields { "expiryTime", "reason", "subReason", "isAutomated" };
constexpr std::array<bool, 4> ban_defaults { true, true, true, true };
// In the array form only the flag may be left off.
constexpr std::array<bool, 4> ban_array_defaults { false, false, false, true };
// An empty map is accepted and leaves a BanDetails with its initial values. An array of three is
// accepted too, but an array of two fails because subReason is then required.
constexpr RecordShape ban_shape { "struct BanDetails", ban_fields, ban_defaults, "struct BanDetails with 4 elements", ban_array_defaults };

constexpr std::array<std::string_view, 2> key_fields { "key", "user_id" };
constexpr std::array<bool, 2> key_defaults { false, false };
constexpr RecordShape key_shape { "struct DeviceSigningKey", key_fields, key_defaults, "struct DeviceSigningKey with 2 elements" };

// An absent text is written as nil instead of being left out, so the entry count in the map header
// stays fixed.
void write_optional_text(MsgpackWriter& out, std::optional<std::string> const& text)
{
    if (text)
        out.write_str(*text);
    else
        out.write_nil();
}

void write_ban_details(MsgpackWriter& out, BanDetails const& ban)
{
    out.write_map_header(4);
    out.write_str("expiryTime");
    // The expiry is signed, so it goes through write_int and comes back through read_optional_i64.
    if (ban.expiry_time)
        out.write_int(*ban.expiry_time);
    else
        out.write_nil();
    out.write_str("reason");
    write_optional_text(out, ban.reason);
    out.write_str("subReason");
    write_optional_text(out, ban.sub_reason);
    out.write_str("isAutomated");
    out.write_bool(ban.is_automated);
}

Result<BanDetails> read_ban_details(MsgpackReader& in, MsgpackHead const& head)
{
    BanDetails ban;
    TRY(read_record(in, head, ban_shape, [&](size_t field) -> Result<void> {
        switch (field) {
        case 0: ban.expiry_time = TRY(read_optional_i64(in)); break;
        case 1: ban.reason = TRY(read_optional_text(in)); break;
        case 2: ban.sub_reason = TRY(read_optional_text(in)); break;
        default: ban.is_automated = TRY(read_bool(in)); break;
        }
        return {};
    }));
    return ban;
}

// A union that appears as a one-entry map (variant name or index, then the
// data) or, for variants without data, as the bare name or index.
struct VariantChoice {
    size_t index;
    // When true, the reader is inside the one-entry map with the variant's data next. The caller
    // must then read that data and call leave; when false, there is nothing more to read.
    bool from_map;
};

// Works out which of the names a union value picks. A bare value is its own key; for a map, the
// key is read from inside. If key_out is given, it receives the head that named the variant.
Result<VariantChoice> choose_variant(MsgpackReader& in, MsgpackHead const& head, std::span<std::string_view const> names,
    std::string_view index_expectation, MsgpackHead* key_out)
{
    MsgpackHead key = head;
    bool from_map = false;
    if (head.kind == Kind::Map) {
        // The map's single key is the variant, so an empty map or one with two entries names no
        // clear choice.
        if (head.count != 1)
            return fail(decode_error::length_mismatch(head.count));
        TRY(in.enter());
        key = TRY(in.read_head());
        from_map = true;
    }
    auto id = TRY(identify(key, names, "variant identifier"));
    if (!id.index) {
        // Numbers and names get different errors. Region 7 is reported as an invalid integer with
        // the allowed range, while region Fr is reported as an unknown variant along with the list
        // of known names.
        if (id.by_position)
            return fail(decode_error::invalid_value(fmt::format("integer `{}`", id.position), index_expectation));
        std::string expected = "one of ";
        for (size_t i = 0; i < names.size(); ++i)
            expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
        return fail(Error::invalid_argument(fmt::format("unknown variant `{}`, expected {}", id.name, expected)));
    }
    if (key_out)
        *key_out = key;
    return VariantChoice { *id.index, from_map };
}

// The data of a variant that carries none, in map form: only nil.
Result<void> read_unit_data(MsgpackReader& in)
{
    // The nil has to be consumed even though it carries nothing, so that the map's entry is
    // complete before leave.
    auto value = TRY(in.read_head());
    if (value.kind != Kind::Nil)
        return fail(decode_error::wrong_marker(value.marker));
    return {};
}

Result<VerificationRegion> read_region(MsgpackReader& in)
{
    auto head = TRY(in.read_head());
    // Regions carry no data, so the bare name Us, the bare number 3 and a map from either to nil
    // all give index 3.
    auto choice = TRY(choose_variant(in, head, region_names, "variant index 0 <= i < 5", nullptr));
    if (choice.from_map) {
        TRY(read_unit_data(in));
        in.leave();
    }
    return static_cast<VerificationRegion>(choice.index);
}

}

// Only TrustVendorRejected is written as a bare name. The others become a one-entry map from the
// variant name to its data: a text for Other, and a nested map for TimedBan and AgeVerification.
void write_restriction(MsgpackWriter& out, Restriction const& value)
{
    std::visit(
        [&](auto const& variant) {
            using T = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<T, restriction::TrustVendorRejected>) {
                out.write_str("TrustVendorRejected");
            } else if constexpr (std::is_same_v<T, restriction::Other>) {
                out.write_map_header(1);
                out.write_str("Other");
                out.write_str(variant.code);
            } else if constexpr (std::is_same_v<T, restriction::TimedBan>) {
                out.write_map_header(1);
                out.write_str("TimedBan");
                write_ban_details(out, variant.details);
            } else {
                // This branch takes the alternative left over by the tests above, so a new kind of
                // restriction needs its own branch before it.
                out.write_map_header(1);
                out.write_str("AgeVerification");
                out.write_map_header(2);
                out.write_str("region");
                // The enum value is used directly as an array index and must lie between 0 and 4.
                out.write_str(region_names[static_cast<size_t>(variant.region)]);
                out.write_str("reason");
                out.write_str(variant.reason);
            }
        },
        value);
}

Result<Restriction> read_restriction(MsgpackReader& in, MsgpackHead const& head)
{
    auto choice = TRY(choose_variant(in, head, restriction_names, "variant index 0 <= i < 4", nullptr));
    if (!choice.from_map) {
        // A bare name is enough only for the variant without data. A bare TimedBan or Other is
        // refused as needing a newtype variant, and a bare AgeVerification as needing a struct
        // variant.
        if (choice.index == 2)
            return Restriction { restriction::TrustVendorRejected {} };
        return fail(decode_error::invalid_type("unit variant", choice.index == 0 ? "struct variant" : "newtype variant"));
    }
    Restriction result;
    // From here the reader is inside the variant's map, and each case must consume exactly one
    // value.
    switch (choice.index) {
    case 0: {
        restriction::AgeVerification age;
        // The data is itself a record, so region and reason may come as a map in either order or
        // as an array of two.
        auto data = TRY(in.read_head());
        TRY(read_record(in, data, age_shape, [&](size_t field) -> Result<void> {
            if (field == 0)
                age.region = TRY(read_region(in));
            else
                age.reason = TRY(read_text(in));
            return {};
        }));
        result = std::move(age);
        break;
    }
    case 1: {
        auto data = TRY(in.read_head());
        result = restriction::TimedBan { TRY(read_ban_details(in, data)) };
        break;
    }
    case 2:
        // The writer never produces this map form for TrustVendorRejected, but it is accepted when
        // the data is nil.
        TRY(read_unit_data(in));
        result = restriction::TrustVendorRejected {};
        break;
    default:
        result = restriction::Other { TRY(read_text(in)) };
        break;
    }
    // Closes the map that choose_variant entered.
    in.leave();
    return result;
}

void write_stored_session(MsgpackWriter& out, StoredSession const& session)
{
    out.write_map_header(2);
    out.write_str("credentials");
    out.write_map_header(3);
    out.write_str("email");
    out.write_str(session.credentials.email);
    out.write_str("profile_id");
    write_optional_text(out, session.credentials.profile_id);
    out.write_str("auth_token");
    out.write_str(session.credentials.auth_token);
    out.write_str("token");
    if (!session.token) {
        // This nil is the value of the second and last entry, so the record is complete and
        // returning early is correct.
        out.write_nil();
        return;
    }
    out.write_map_header(3);
    out.write_str("session_id");
    out.write_str(session.token->session_id);
    out.write_str("expires_at");
    out.write_uint(session.token->expires_at);
    out.write_str("restriction");
    if (session.token->restriction)
        write_restriction(out, *session.token->restriction);
    else
        out.write_nil();
}

// The head must be the one just read from the same reader. Field values are then read from that
// reader, which ends up after the session so an outer record can go on.
Result<StoredSession> read_stored_session(MsgpackReader& in, MsgpackHead const& head)
{
    StoredSession session;
    TRY(read_record(in, head, session_shape, [&](size_t field) -> Result<void> {
        auto value = TRY(in.read_head());
        if (field == 0) {
            auto& credentials = session.credentials;
            // Returns the inner result directly, so an error in the credentials becomes the error
            // of the session.
            return read_record(in, value, credentials_shape, [&](size_t f) -> Result<void> {
                switch (f) {
                case 0: credentials.email = TRY(read_text(in)); break;
                case 1: credentials.profile_id = TRY(read_optional_text(in)); break;
                default: credentials.auth_token = TRY(read_text(in)); break;
                }
                return {};
            });
        }
        // Nil must be caught before read_record, which accepts only a map or an array and would
        // refuse it.
        if (value.kind == Kind::Nil) {
            session.token.reset();
            return {};
        }
        // Filled separately and moved into the session only when the whole record has been read.
        StoredToken token;
        TRY(read_record(in, value, token_shape, [&](size_t f) -> Result<void> {
            switch (f) {
            case 0: token.session_id = TRY(read_text(in)); break;
            case 1: token.expires_at = TRY(read_u64(in)); break;
            default: {
                auto r = TRY(in.read_head());
                // A nil restriction and a missing one end the same way, with no restriction set.
                if (r.kind == Kind::Nil)
                    token.restriction.reset();
                else
                    token.restriction = TRY(read_restriction(in, r));
                break;
            }
            }
            return {};
        }));
        session.token = std::move(token);
        return {};
    }));
    return session;
}

std::vector<uint8_t> encode_stored_session(StoredSession const& session)
{
    MsgpackWriter out;
    write_stored_session(out, session);
    return out.take();
}

Result<StoredSession> decode_stored_session(std::span<uint8_t const> bytes)
{
    MsgpackReader in(bytes);
    auto head = TRY(in.read_head());
    return read_stored_session(in, head);
}

std::vector<uint8_t> encode_signing_key(DeviceSigningKey const& key)
{
    MsgpackWriter out;
    // Two pairs follow, in the order of key_fields.
    out.write_map_header(2);
    out.write_str("key");
    out.write_str(key.key);
    out.write_str("user_id");
    out.write_str(key.user_id);
    return out.take();
}

Result<DeviceSigningKey> decode_signing_key(std::span<uint8_t const> bytes)
{
    MsgpackReader in(bytes);
    auto head = TRY(in.read_head());
    DeviceSigningKey key;
    // Both fields are required in either form, so a key without its user_id fails to decode.
    TRY(read_record(in, head, key_shape, [&](size_t field) -> Result<void> {
        if (field == 0)
            key.key = TRY(read_text(in));
        else
            key.user_id = TRY(read_text(in));
        return {};
    }));
    return key;
}

}
