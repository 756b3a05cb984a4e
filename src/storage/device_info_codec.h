#pragma once

// Stored byte form of DeviceInfo: a 12-entry map in field order, device_type
// as an unsigned integer. Readers accept the map form without build_id and
// the array form of 11 or 12 elements.

#include "runtime/result.h"
#include "src/storage/msgpack_reader.h"
#include "src/storage/msgpack_writer.h"
#include "src/storage/session_records.h"

#include <span>
#include <vector>

namespace tovix::storage {

enum class RecordForm {
    Map,
    Array,
};

void encode_device_info(DeviceInfo const&, MsgpackWriter&, RecordForm = RecordForm::Map);
Result<DeviceInfo> decode_device_info(MsgpackReader&, MsgpackHead const& head);

std::vector<uint8_t> encode_device_info(DeviceInfo const&);
Result<DeviceInfo> decode_device_info(std::span<uint8_t const> bytes);

}
