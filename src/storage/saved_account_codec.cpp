/*
 * Converts saved accounts and the account list to and from their stored bytes. Encoders write maps
 * keyed by field name; decoders hand a shape to read_record and fill the object by field index.
 * The session and device parts go through their own codecs on the same writer or reader. The first
 * error ends a decode, and no partial account or list is returned.
 */
#include "src/storage/saved_account_codec.h"

#include "src/storage/device_info_codec.h"
#include "src/storage/record_reader.h"
#include "src/storage/session_codec.h"

#include <array>

namespace tovix::storage {

namespace {

// The order matters: the index of a name is the field number in the decode callback, the place in
// the array form and the meaning of a positional key.
constexpr std::array<std::string_view, 2> account_fields { "session", "device" };
constexpr std::array<bool, 2> account_defaults { false, false };
constexpr RecordShape account_shape { "struct SavedAccount", account_fields, account_defaults, "struct SavedAccount with 2 elements" };

constexpr std::array<std::string_view, 3> meta_fields { "profileId", "email", "lastUsedAt" };
constexpr std::array<bool, 3> meta_defaults { false, false, false };
constexpr RecordShape meta_shape { "struct SavedAccountMeta", meta_fields, meta_defaults, "struct SavedAccountMeta with 3 elements" };

}

std::vector<uint8_t> encode_saved_account(SavedAccount const& account)
{
    MsgpackWriter out;
    // Must equal the number of pairs written below, since the reader trusts this count to find
    // where the map ends.
    out.write_map_header(2);
    out.write_str("session");
    write_stored_session(out, account.session);
    out.write_str("device");
    encode_device_info(account.device, out);
    return out.take();
}

Result<SavedAccount> decode_saved_account(std::span<uint8_t const> bytes)
{
    MsgpackReader in(bytes);
    auto head = TRY(in.read_head());
    SavedAccount account;
    TRY(read_record(in, head, account_shape, [&](size_t field) -> Result<void> {
        // Both nested decoders expect the value's head to be read already, unlike read_text and
        // read_u64 below.
        auto value = TRY(in.read_head());
        if (field == 0)
            account.session = TRY(read_stored_session(in, value));
        else
            account.device = TRY(decode_device_info(in, value));
        return {};
    }));
    return account;
}

std::vector<uint8_t> encode_account_index(std::vector<SavedAccountMeta> const& list)
{
    MsgpackWriter out;
    // An empty list is the single byte 0x90 and decodes back to an empty list.
    out.write_array_header(static_cast<uint32_t>(list.size()));
    for (auto const& meta : list) {
        out.write_map_header(3);
        out.write_str("profileId");
        out.write_str(meta.profile_id);
        out.write_str("email");
        out.write_str(meta.email);
        out.write_str("lastUsedAt");
        out.write_uint(meta.last_used_at);
    }
    return out.take();
}

Result<std::vector<SavedAccountMeta>> decode_account_index(std::span<uint8_t const> bytes)
{
    MsgpackReader in(bytes);
    auto head = TRY(in.read_head());
    std::vector<SavedAccountMeta> list;
    TRY(read_sequence(in, head, [&]() -> Result<void> {
        auto entry_head = TRY(in.read_head());
        // Made afresh for each entry, so nothing carries over from the one before.
        SavedAccountMeta meta;
        TRY(read_record(in, entry_head, meta_shape, [&](size_t field) -> Result<void> {
            switch (field) {
            case 0: meta.profile_id = TRY(read_text(in)); break;
            case 1: meta.email = TRY(read_text(in)); break;
            // Reached only for field 2, as read_record passes no index beyond the shape.
            default: meta.last_used_at = TRY(read_u64(in)); break;
            }
            return {};
        }));
        list.push_back(std::move(meta));
        return {};
    }));
    return list;
}

}
