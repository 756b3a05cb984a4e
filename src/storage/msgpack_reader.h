#pragma once

// A pull reader over one MessagePack buffer. It hands out one value head at a
// time (for strings, binaries and extensions the payload comes with it; for
// arrays and maps only the count) and keeps the nesting budget that guards
// the record readers against hostile depth. Truncation, reserved markers and
// depth produce the fixed texts the stored-record readers report.

#include "runtime/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovix::storage {

struct MsgpackHead {
    enum class Kind {
        Nil,
        Bool,
        UInt, // positive fixint, uint 8..64
        Int,  // negative fixint, int 8..64 (the value may still be positive)
        Float,
        Str,
        Bin,
        Array,
        Map,
        Ext,
    };

    Kind kind { Kind::Nil };
    uint8_t marker { 0 };
    bool boolean { false };
    uint64_t uint { 0 };
    int64_t sint { 0 };
    double real { 0 };
    uint32_t count { 0 };                // Array, Map: number of elements or entries
    std::span<uint8_t const> bytes {};   // Str, Bin, Ext payload

    std::string_view text() const { return { reinterpret_cast<char const*>(bytes.data()), bytes.size() }; }
    bool is_integer() const { return kind == Kind::UInt || kind == Kind::Int; }
};

class MsgpackReader {
public:
    static constexpr int default_depth_budget = 1024;

    explicit MsgpackReader(std::span<uint8_t const> bytes)
        : m_bytes(bytes)
    {
    }

    // Reads the next value head.
    Result<MsgpackHead> read_head();

    // Skips one whole value, nested containers included.
    Result<void> skip_value();
    // Skips the rest of a value whose head was just read.
    Result<void> skip_rest(MsgpackHead const& head);

    // Entering a container takes one unit of the budget; the last unit is
    // never handed out.
    Result<void> enter();
    void leave() { ++m_depth_budget; }

    size_t position() const { return m_position; }

    // rmp-style marker names ("FixPos(0)", "Reserved", ...) for error texts.
    static std::string marker_name(uint8_t marker);
    // How a value is named in "invalid type"/"invalid value" texts.
    static std::string describe(MsgpackHead const& head);

private:
    Result<uint64_t> read_be(int width);
    Result<std::span<uint8_t const>> read_payload(uint64_t size);

    std::span<uint8_t const> m_bytes;
    size_t m_position { 0 };
    int m_depth_budget { default_depth_budget };
};

// Texts of reading failures, shared by every record reader.
namespace decode_error {
Error invalid_type(MsgpackHead const& found, std::string_view expected);
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(size_t length, std::string_view expected);
Error length_mismatch(uint64_t expected);
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
Error wrong_marker(uint8_t marker);
// Empty when the bytes are valid UTF-8, else the decoding error text.
std::string utf8_problem(std::span<uint8_t const> bytes);
}

}
