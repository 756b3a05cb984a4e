/*
 * Converts DeviceInfo to and from its stored MessagePack record. Both directions rest on one field
 * order: the names table, the defaults table and the list of text members must line up.
 * device_type is the single number and sits at index 0, so text i in the list belongs to field i +
 * 1. The byte-vector overloads wrap the streaming ones, which can also work inside a larger
 * record.
 */
#include "src/storage/device_info_codec.h"

#include "src/storage/record_reader.h"

#include <array>

namespace tovix::storage {

namespace {

// The order is part of the stored format, because the array form has no names and identifies a
// field by its position.
constexpr std::array<std::string_view, 12> fields {
    "device_type", "device_id", "os", "screen_resolution", "total_ram", "advertising_id",
    "device_model", "manufacturer", "timezone", "locale", "accept_language", "build_id",
};
// Parallel to the names: only the last entry, build_id, is marked, which matches the older
// 11-field records that lack it.
constexpr std::array<bool, 12> defaults { false, false, false, false, false, false, false, false, false, false, false, true };
constexpr RecordShape shape { "struct DeviceInfo", fields, defaults, "struct DeviceInfo with 12 elements" };

// The text fields in stored order, device_type excluded.
template<typename Info>
auto texts_of(Info& info) -> std::array<decltype(&info.device_id), 11>
{
    // Holds pointers into info, so the array must not outlive it. The template lets encoding use
    // const members and decoding writable ones.
    return { &info.device_id, &info.os, &info.screen_resolution, &info.total_ram, &info.advertising_id,
        &info.device_model, &info.manufacturer, &info.timezone, &info.locale, &info.accept_language, &info.build_id };
}

}

void encode_device_info(DeviceInfo const& info, MsgpackWriter& out, RecordForm form)
{
    auto texts = texts_of(info);
    bool const as_map = form == RecordForm::Map;
    if (as_map)
        out.write_map_header(fields.size());
    else
        out.write_array_header(fields.size());
    // Names are written in the map form only; the values and their order are the same in both
    // forms.
    if (as_map)
        out.write_str(fields[0]);
    out.write_uint(info.device_type);
    // Shifted by one against the names: i = 0 writes "device_id" from fields[1], and i = 10 writes
    // "build_id" from fields[11].
    for (size_t i = 0; i < texts.size(); ++i) {
        if (as_map)
            out.write_str(fields[i + 1]);
        out.write_str(*texts[i]);
    }
}

Result<DeviceInfo> decode_device_info(MsgpackReader& in, MsgpackHead const& head)
{
    DeviceInfo info;
    auto texts = texts_of(info);
    // The callback gets a field index and must consume exactly that field's value from the reader,
    // so that the next read starts at the next item.
    TRY(read_record(in, head, shape, [&](size_t field) -> Result<void> {
        if (field == 0)
            info.device_type = TRY(read_u8(in));
        else
            *texts[field - 1] = TRY(read_text(in));
        return {};
    }));
    return info;
}

std::vector<uint8_t> encode_device_info(DeviceInfo const& info)
{
    MsgpackWriter out;
    encode_device_info(info, out);
    return out.take();
}

Result<DeviceInfo> decode_device_info(std::span<uint8_t const> bytes)
{
    MsgpackReader in(bytes);
    // The streaming overload expects the record's head to have been read already.
    auto head = TRY(in.read_head());
    return decode_device_info(in, head);
}

}
