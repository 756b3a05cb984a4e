/*
 * Decodes MessagePack one value at a time from a borrowed buffer and builds the error texts for
 * malformed input. read_head() consumes a marker plus any length and payload, while for arrays and
 * maps it stops after the count, leaving the items to the caller or to skip_rest(). Code that
 * descends into a container pairs enter() with leave(), so nesting is bounded by a budget. The
 * position moves forward only and is not restored after an error. The remaining functions name
 * markers and values for messages and validate UTF-8.
 */
#include "src/storage/msgpack_reader.h"

#include <bit>
#include <cstring>
#include <fmt/format.h>

namespace tovix::storage {

namespace {

Error decode_failure(std::string message) { return Error::invalid_argument(std::move(message)); }

// Used when not even the marker byte is left; truncated_data() covers a value that breaks off
// after its marker.
Error truncated_marker() { return decode_failure("IO error while reading marker: failed to fill whole buffer"); }
Error truncated_data() { return decode_failure("IO error while reading data: failed to fill whole buffer"); }

// Rust-style Debug quoting of a text, as the value descriptions show it.
std::string quoted(std::string_view text)
{
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up do not compare as negative and get escaped as control
    // characters; UTF-8 sequences pass through unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}

Result<uint64_t> MsgpackReader::read_be(int width)
{
    // The position never passes the end, so this subtraction cannot wrap.
    if (m_bytes.size() - m_position < static_cast<size_t>(width))
        return fail(truncated_data());
    uint64_t value = 0;
    // Big-endian, most significant byte first: 0x01 0x2c gives 1 * 256 + 44 = 300.
    for (int i = 0; i < width; ++i)
        value = (value << 8) | m_bytes[m_position++];
    return value;
}

// Returns a view into the buffer and not a copy, so the buffer must outlive the head that carries
// it. A size of zero gives an empty view.
Result<std::span<uint8_t const>> MsgpackReader::read_payload(uint64_t size)
{
    // Comparing with the remaining bytes, instead of adding size to the position, keeps a huge
    // declared length from overflowing.
    if (m_bytes.size() - m_position < size)
        return fail(truncated_data());
    auto payload = m_bytes.subspan(m_position, size);
    m_position += size;
    return payload;
}

// With the default budget of 1024, 1023 nested levels succeed and the next one fails. A failed
// call takes nothing, so it must not be matched by leave().
Result<void> MsgpackReader::enter()
{
    if (m_depth_budget <= 1)
        return fail(decode_failure("depth limit exceeded"));
    --m_depth_budget;
    return {};
}

// Dispatches on the marker byte: first the ranges that pack a value or length into the marker
// itself, then the single markers from 0xc0 to 0xdf. Fields of the head that do not belong to its
// kind keep their defaults.
Result<MsgpackHead> MsgpackReader::read_head()
{
    if (m_position >= m_bytes.size())
        return fail(truncated_marker());
    MsgpackHead head;
    uint8_t marker = m_bytes[m_position++];
    head.marker = marker;
    using Kind = MsgpackHead::Kind;

    auto str_of = [&](uint64_t size) -> Result<MsgpackHead> {
        head.kind = Kind::Str;
        head.bytes = TRY(read_payload(size));
        return head;
    };
    auto bin_of = [&](uint64_t size) -> Result<MsgpackHead> {
        head.kind = Kind::Bin;
        head.bytes = TRY(read_payload(size));
        return head;
    };
    // The length, when there is one, has been read by the caller; the type byte comes between it
    // and the payload and is not counted in the size.
    auto ext_of = [&](uint64_t size) -> Result<MsgpackHead> {
        head.kind = Kind::Ext;
        TRY(read_be(1)); // the extension's type byte
        head.bytes = TRY(read_payload(size));
        return head;
    };
    auto container = [&](Kind kind, uint64_t count) -> Result<MsgpackHead> {
        head.kind = kind;
        // Lossless, since counts come from four bits of the marker or from a field of at most four
        // bytes.
        head.count = static_cast<uint32_t>(count);
        return head;
    };
    auto sint_of = [&](int width) -> Result<MsgpackHead> {
        uint64_t raw = TRY(read_be(width));
        // Sign extension: the value is moved to the top of 64 bits and shifted back
        // arithmetically. For one byte 0xff the shift is 56 and the result is -1; for eight bytes
        // the shift is 0.
        int shift = 64 - width * 8;
        head.kind = Kind::Int;
        head.sint = static_cast<int64_t>(raw << shift) >> shift;
        return head;
    };

    if (marker <= 0x7f) {
        head.kind = Kind::UInt;
        head.uint = marker;
        return head;
    }
    if (marker >= 0xe0) {
        head.kind = Kind::Int;
        // The marker is itself the number in two's complement: 0xff is -1 and 0xe0 is -32.
        head.sint = static_cast<int8_t>(marker);
        return head;
    }
    // The low bits hold the size: 0x82 is a map of 2 entries, 0x93 an array of 3 elements and 0xa5
    // a string of 5 bytes.
    if ((marker & 0xf0) == 0x80)
        return container(Kind::Map, marker & 0x0f);
    if ((marker & 0xf0) == 0x90)
        return container(Kind::Array, marker & 0x0f);
    if ((marker & 0xe0) == 0xa0)
        return str_of(marker & 0x1f);

    switch (marker) {
    case 0xc0:
        head.kind = Kind::Nil;
        return head;
    case 0xc2:
    case 0xc3:
        head.kind = Kind::Bool;
        head.boolean = marker == 0xc3;
        return head;
    case 0xc4: return bin_of(TRY(read_be(1)));
    case 0xc5: return bin_of(TRY(read_be(2)));
    case 0xc6: return bin_of(TRY(read_be(4)));
    case 0xc7: return ext_of(TRY(read_be(1)));
    case 0xc8: return ext_of(TRY(read_be(2)));
    case 0xc9: return ext_of(TRY(read_be(4)));
    case 0xca: {
        head.kind = Kind::Float;
        // Reinterprets the bits as a 32-bit float first; the assignment then widens it to double
        // without loss.
        head.real = std::bit_cast<float>(static_cast<uint32_t>(TRY(read_be(4))));
        return head;
    }
    case 0xcb: {
        head.kind = Kind::Float;
        head.real = std::bit_cast<double>(TRY(read_be(8)));
        return head;
    }
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
        head.kind = Kind::UInt;
        // The width doubles with each marker: 0xcc reads 1 byte, 0xcd 2, 0xce 4 and 0xcf 8. The
        // signed markers from 0xd0 follow the same pattern.
        head.uint = TRY(read_be(1 << (marker - 0xcc)));
        return head;
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3:
        return sint_of(1 << (marker - 0xd0));
    // Fixed-size extensions have no length field; the marker alone gives 1, 2, 4, 8 or 16 bytes.
    case 0xd4: return ext_of(1);
    case 0xd5: return ext_of(2);
    case 0xd6: return ext_of(4);
    case 0xd7: return ext_of(8);
    case 0xd8: return ext_of(16);
    case 0xd9: return str_of(TRY(read_be(1)));
    case 0xda: return str_of(TRY(read_be(2)));
    case 0xdb: return str_of(TRY(read_be(4)));
    case 0xdc: return container(Kind::Array, TRY(read_be(2)));
    case 0xdd: return container(Kind::Array, TRY(read_be(4)));
    case 0xde: return container(Kind::Map, TRY(read_be(2)));
    case 0xdf: return container(Kind::Map, TRY(read_be(4)));
    default: // 0xc1
        return fail(decode_error::wrong_marker(marker));
    }
}

// Only containers have anything left to consume, because read_head() has already moved past
// scalars and payloads.
Result<void> MsgpackReader::skip_rest(MsgpackHead const& head)
{
    using Kind = MsgpackHead::Kind;
    switch (head.kind) {
    case Kind::Array:
    case Kind::Map: {
        TRY(enter());
        // A map entry is a key and a value, so 3 entries mean 6 items. Widening before doubling
        // matters because a 32-bit count could overflow.
        uint64_t items = head.kind == Kind::Map ? uint64_t(head.count) * 2 : head.count;
        for (uint64_t i = 0; i < items; ++i)
            TRY(skip_value());
        leave();
        return {};
    }
    case Kind::Ext:
        // The payload is already consumed; the pair just applies the depth limit, so an extension
        // fails where a nested container would.
        TRY(enter());
        leave();
        return {};
    default:
        return {};
    }
}

// Recurses through skip_rest() for nested containers, and the depth budget is what bounds that
// recursion.
Result<void> MsgpackReader::skip_value()
{
    auto head = TRY(read_head());
    return skip_rest(head);
}

std::string MsgpackReader::marker_name(uint8_t marker)
{
    if (marker <= 0x7f)
        return fmt::format("FixPos({})", marker);
    if (marker >= 0xe0)
        return fmt::format("FixNeg({})", static_cast<int8_t>(marker));
    if ((marker & 0xf0) == 0x80)
        return fmt::format("FixMap({})", marker & 0x0f);
    if ((marker & 0xf0) == 0x90)
        return fmt::format("FixArray({})", marker & 0x0f);
    if ((marker & 0xe0) == 0xa0)
        return fmt::format("FixStr({})", marker & 0x1f);
    // Indexed by marker minus 0xc0, so the order must follow the marker values: 0xc0 gives "Null",
    // 0xc1 "Reserved" and 0xdf "Map32". The range checks above leave exactly these 32 markers.
    static char const* const names[] = {
        "Null", "Reserved", "False", "True", "Bin8", "Bin16", "Bin32", "Ext8",
        "Ext16", "Ext32", "F32", "F64", "U8", "U16", "U32", "U64",
        "I8", "I16", "I32", "I64", "FixExt1", "FixExt2", "FixExt4", "FixExt8",
        "FixExt16", "Str8", "Str16", "Str32", "Array16", "Array32", "Map16", "Map32",
    };
    return names[marker - 0xc0];
}

std::string MsgpackReader::describe(MsgpackHead const& head)
{
    using Kind = MsgpackHead::Kind;
    switch (head.kind) {
    case Kind::Nil: return "unit value";
    case Kind::Bool: return fmt::format("boolean `{}`", head.boolean);
    case Kind::UInt: return fmt::format("integer `{}`", head.uint);
    case Kind::Int: return fmt::format("integer `{}`", head.sint);
    case Kind::Float: {
        auto text = fmt::format("{}", head.real);
        // Keeps whole numbers recognisable as floats: 1 becomes "1.0". An exponent already marks a
        // float, and the "n" leaves "nan" and "inf" as they are.
        if (text.find_first_of(".eEn") == std::string::npos)
            text += ".0";
        return fmt::format("floating point `{}`", text);
    }
    case Kind::Str:
        // Strings are not validated when read, so invalid UTF-8 is possible here and is described
        // as bytes instead of being quoted.
        if (decode_error::utf8_problem(head.bytes).empty())
            return "string " + quoted(head.text());
        return "byte array";
    case Kind::Bin: return "byte array";
    case Kind::Array: return "sequence";
    case Kind::Map: return "map";
    case Kind::Ext: return "newtype struct";
    }
    return "value";
}

namespace decode_error {

Error invalid_type(MsgpackHead const& found, std::string_view expected)
{
    return invalid_type(MsgpackReader::describe(found), expected);
}

Error invalid_type(std::string_view found, std::string_view expected)
{
    return decode_failure(fmt::format("invalid type: {}, expected {}", found, expected));
}

Error invalid_value(std::string_view found, std::string_view expected)
{
    return decode_failure(fmt::format("invalid value: {}, expected {}", found, expected));
}

Error invalid_length(size_t length, std::string_view expected)
{
    return decode_failure(fmt::format("invalid length {}, expected {}", length, expected));
}

Error length_mismatch(uint64_t expected)
{
    return decode_failure(fmt::format("array had incorrect length, expected {}", expected));
}

Error missing_field(std::string_view field) { return decode_failure(fmt::format("missing field `{}`", field)); }

Error duplicate_field(std::string_view field) { return decode_failure(fmt::format("duplicate field `{}`", field)); }

Error wrong_marker(uint8_t marker)
{
    return decode_failure("wrong msgpack marker " + MsgpackReader::marker_name(marker));
}

// Walks the bytes one sequence at a time and reports the first problem with its start index. ASCII
// bytes take the short path.
std::string utf8_problem(std::span<uint8_t const> bytes)
{
    size_t i = 0;
    size_t const size = bytes.size();
    while (i < size) {
        uint8_t first = bytes[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        size_t width;
        // Allowed range of the second byte. Some first bytes narrow it, which rules out overlong
        // forms (0xe0, 0xf0), surrogates (0xed) and code points above U+10FFFF (0xf4).
        uint8_t low = 0x80, high = 0xbf;
        if (first >= 0xc2 && first <= 0xdf) {
            width = 2;
        } else if (first >= 0xe0 && first <= 0xef) {
            width = 3;
            if (first == 0xe0)
                low = 0xa0;
            if (first == 0xed)
                high = 0x9f;
        } else if (first >= 0xf0 && first <= 0xf4) {
            width = 4;
            if (first == 0xf0)
                low = 0x90;
            if (first == 0xf4)
                high = 0x8f;
        } else {
            // Reached by stray continuation bytes and by first bytes that cannot start a valid
            // sequence: 0x80 to 0xc1 and 0xf5 to 0xff.
            return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        }
        for (size_t k = 1; k < width; ++k) {
            // Input that ends inside a so far valid sequence is reported as incomplete, not as
            // invalid.
            if (i + k >= size)
                return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            uint8_t byte = bytes[i + k];
            // The narrowed range applies to the second byte only; later ones accept the full 0x80
            // to 0xbf.
            uint8_t lo = k == 1 ? low : 0x80;
            uint8_t hi = k == 1 ? high : 0xbf;
            // k counts the bytes accepted before the bad one: 0xe2 0x28 reports 1 byte, and 0xe2
            // 0x82 0x28 reports 2, both from the index of 0xe2.
            if (byte < lo || byte > hi)
                return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
        }
        i += width;
    }
    return {};
}

}

}
