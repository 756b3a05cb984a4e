/*
 * Turns values into MessagePack bytes appended to one shared buffer. A write picks a marker from
 * the value or length, then put_be adds the payload or length in big-endian order. Array and map
 * writes emit only a header, so the caller must follow with exactly that many elements or
 * key/value pairs.
 */
#include "src/storage/msgpack_writer.h"

namespace tovix::storage {

// Width is in bytes, from 1 to 8, and bits above it are dropped. For 0x1234 with width 2 the
// shifts are 8 and 0, giving 0x12 then 0x34.
void MsgpackWriter::put_be(uint64_t value, int width)
{
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        put(static_cast<uint8_t>(value >> shift));
}

void MsgpackWriter::write_nil() { put(0xc0); }

void MsgpackWriter::write_bool(bool value) { put(value ? 0xc3 : 0xc2); }

void MsgpackWriter::write_uint(uint64_t value)
{
    // Small values are their own marker: 127 is the byte 0x7f, while 128 needs 0xcc 0x80.
    if (value < 0x80) {
        put(static_cast<uint8_t>(value));
    } else if (value <= 0xff) {
        put(0xcc);
        put_be(value, 1);
    } else if (value <= 0xffff) {
        put(0xcd);
        put_be(value, 2);
    } else if (value <= 0xffffffffULL) {
        put(0xce);
        put_be(value, 4);
    } else {
        put(0xcf);
        put_be(value, 8);
    }
}

void MsgpackWriter::write_int(int64_t value)
{
    // Non-negative values share the unsigned forms, so 200 becomes 0xcc 0xc8, not a signed 16-bit
    // form.
    if (value >= 0)
        return write_uint(static_cast<uint64_t>(value));
    // The low bytes of the two's complement bits are right at every width: -1 is 0xff alone, and
    // -33 is 0xd0 0xdf.
    auto bits = static_cast<uint64_t>(value);
    if (value >= -32) {
        put(static_cast<uint8_t>(bits));
    } else if (value >= INT8_MIN) {
        put(0xd0);
        put_be(bits, 1);
    } else if (value >= INT16_MIN) {
        put(0xd1);
        put_be(bits, 2);
    } else if (value >= INT32_MIN) {
        put(0xd2);
        put_be(bits, 4);
    } else {
        put(0xd3);
        put_be(bits, 8);
    }
}

void MsgpackWriter::write_str(std::string_view text)
{
    auto size = text.size();
    if (size < 32) {
        // A size below 32 fits in the marker's low five bits, so a five-byte text starts with
        // 0xa5.
        put(static_cast<uint8_t>(0xa0 | size));
    } else if (size <= 0xff) {
        put(0xd9);
        put_be(size, 1);
    } else if (size <= 0xffff) {
        put(0xda);
        put_be(size, 2);
    } else {
        put(0xdb);
        put_be(size, 4);
    }
    m_bytes.insert(m_bytes.end(), text.begin(), text.end());
}

void MsgpackWriter::write_bin(std::span<uint8_t const> bytes)
{
    auto size = bytes.size();
    // Binary has no form with the size inside the marker, so empty input still writes 0xc4 0x00.
    if (size <= 0xff) {
        put(0xc4);
        put_be(size, 1);
    } else if (size <= 0xffff) {
        put(0xc5);
        put_be(size, 2);
    } else {
        put(0xc6);
        put_be(size, 4);
    }
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
}

void MsgpackWriter::write_array_header(uint32_t count)
{
    if (count < 16) {
        put(static_cast<uint8_t>(0x90 | count));
    } else if (count <= 0xffff) {
        put(0xdc);
        put_be(count, 2);
    } else {
        put(0xdd);
        put_be(count, 4);
    }
}

void MsgpackWriter::write_map_header(uint32_t count)
{
    // The count is in pairs: 2 gives 0x82, followed by four values.
    if (count < 16) {
        put(static_cast<uint8_t>(0x80 | count));
    } else if (count <= 0xffff) {
        put(0xde);
        put_be(count, 2);
    } else {
        put(0xdf);
        put_be(count, 4);
    }
}

}
