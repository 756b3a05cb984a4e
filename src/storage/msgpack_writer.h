#pragma once

// Writes MessagePack values into a growing byte buffer, always in the
// shortest form for each value. Stored records depend on these exact bytes:
// changing a form here would change what older builds find in the key store.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tovix::storage {

class MsgpackWriter {
public:
    void write_nil();
    void write_bool(bool value);
    void write_uint(uint64_t value);
    void write_int(int64_t value);
    void write_str(std::string_view text);
    void write_bin(std::span<uint8_t const> bytes);
    void write_array_header(uint32_t count);
    void write_map_header(uint32_t count);

    std::vector<uint8_t> const& bytes() const { return m_bytes; }
    std::vector<uint8_t> take() { return std::move(m_bytes); }

private:
    void put(uint8_t byte) { m_bytes.push_back(byte); }
    void put_be(uint64_t value, int width);

    std::vector<uint8_t> m_bytes;
};

}
