#pragma once

// Big-endian integers inside byte strings. Callers check the bounds first;
// `_at` forms answer nothing when the value does not fit in the bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovix::media {

using ByteView = std::span<std::uint8_t const>;
using Bytes = std::vector<std::uint8_t>;

inline std::uint16_t be16(std::uint8_t const* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::uint32_t be32(std::uint8_t const* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

inline std::uint64_t be64(std::uint8_t const* p)
{
    return (std::uint64_t(be32(p)) << 32) | be32(p + 4);
}

inline std::optional<std::uint32_t> be32_at(ByteView bytes, std::uint64_t offset)
{
    if (offset > bytes.size() || bytes.size() - offset < 4)
        return std::nullopt;
    return be32(bytes.data() + offset);
}

inline void put_be32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

inline void put_be64(std::uint8_t* p, std::uint64_t v)
{
    put_be32(p, std::uint32_t(v >> 32));
    put_be32(p + 4, std::uint32_t(v));
}

// Appending to a byte string being written, as the box writers do.
inline void append(Bytes& out, ByteView bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void append_u16(Bytes& out, std::uint16_t v)
{
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

inline void append_u32(Bytes& out, std::uint32_t v)
{
    std::uint8_t b[4];
    put_be32(b, v);
    append(out, b);
}

inline void append_u64(Bytes& out, std::uint64_t v)
{
    std::uint8_t b[8];
    put_be64(b, v);
    append(out, b);
}

// Products and quotients of time conversions: formed in 128 bits, and a
// quotient beyond 64 bits saturates instead of wrapping.
inline std::uint64_t saturate_u64(unsigned __int128 v)
{
    return v > UINT64_MAX ? UINT64_MAX : std::uint64_t(v);
}

inline std::uint64_t mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t divisor)
{
    return saturate_u64((unsigned __int128)a * b / divisor);
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}
