#pragma once

// Stored byte form of the session and signing-key records: MessagePack maps
// keyed by field name in declared order, every field present (nil when
// absent), shortest forms throughout. Reading accepts the lenient forms of
// record_reader.h.

#include "runtime/result.h"
#include "src/storage/msgpack_reader.h"
#include "src/storage/msgpack_writer.h"
#include "src/storage/session_records.h"

#include <span>
#include <vector>

namespace tovix::storage {

std::vector<uint8_t> encode_stored_session(StoredSession const&);
Result<StoredSession> decode_stored_session(std::span<uint8_t const> bytes);

std::vector<uint8_t> encode_signing_key(DeviceSigningKey const&);
Result<DeviceSigningKey> decode_signing_key(std::span<uint8_t const> bytes);

// Building blocks for records that embed these.
void write_stored_session(MsgpackWriter&, StoredSession const&);
Result<StoredSession> read_stored_session(MsgpackReader&, MsgpackHead const& head);
void write_restriction(MsgpackWriter&, Restriction const&);
Result<Restriction> read_restriction(MsgpackReader&, MsgpackHead const& head);

}
