/*
 * Turns the JSON text of one record into a list of strings in the order of the shape's fields. The
 * record may be an object, matched by member name, or an array, matched by position. A Reader
 * walks the text once from front to back, and its position, line and column are shared by all the
 * parsing steps, so each step must leave it just behind what it has read. The first error ends the
 * parse through TRY, and its text says how far reading had come.
 */
#include "src/api/strict_json_reader.h"

#include "src/storage/msgpack_reader.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>

namespace tovix::session {

namespace {

// Counts open containers, the record itself included. Members are read at depth 1, so 127
// containers nested inside one member still pass and the 128th fails.
constexpr int recursion_limit = 128;

class Reader {
public:
    // Keeps a view of the text, which must outlive the reader and what slice returns.
    explicit Reader(std::string_view text)
        : m_text(text)
    {
    }

    size_t position() const { return m_pos; }
    std::string_view slice(size_t from) const { return m_text.substr(from, m_pos - from); }

    std::string error(std::string_view what) const { return fmt::format("{} at line {} column {}", what, m_line, m_column); }

    // Gives an empty optional at the end of the text. Comparing that with a character is false, so
    // tests such as peek() == '.' need no check for the end.
    std::optional<char> peek() const
    {
        if (m_pos >= m_text.size())
            return std::nullopt;
        return m_text[m_pos];
    }

    // The caller must have seen a character with peek, because the end is not checked here. All
    // reading goes through this method, which keeps line and column in step with the position.
    char next()
    {
        char c = m_text[m_pos++];
        if (c == '\n') {
            ++m_line;
            m_column = 0;
        } else {
            ++m_column;
        }
        return c;
    }

    void skip_white()
    {
        while (auto c = peek()) {
            if (*c != ' ' && *c != '\t' && *c != '\n' && *c != '\r')
                break;
            next();
        }
    }

    // Peeks the next token's first character, or fails at the end.
    Result<char, std::string> peek_value()
    {
        skip_white();
        auto c = peek();
        if (!c)
            return fail(error("EOF while parsing a value"));
        return *c;
    }

    // Consumes the mismatching character before failing, so "trux" is reported at column 4. What
    // follows the literal is left to the caller: in "truex" the x is found where a comma or a
    // closing bracket should be.
    Result<void, std::string> expect_literal(std::string_view literal)
    {
        for (char want : literal) {
            auto c = peek();
            if (!c)
                return fail(error("EOF while parsing a value"));
            next();
            if (*c != want)
                return fail(error("expected ident"));
        }
        return {};
    }

    // Expects the opening quote to be next and returns the text with its escapes decoded.
    Result<std::string, std::string> read_string()
    {
        next(); // opening quote
        std::string out;
        while (true) {
            auto c = peek();
            if (!c)
                return fail(error("EOF while parsing a string"));
            next();
            if (*c == '"') {
                // Bytes are copied one by one below, so UTF-8 is checked here on the whole string,
                // when no sequence can be cut in half.
                if (!storage::decode_error::utf8_problem({ reinterpret_cast<uint8_t const*>(out.data()), out.size() }).empty())
                    return fail(error("invalid unicode code point"));
                return out;
            }
            // Where char is signed, bytes from 0x80 up are negative. Without the cast they would
            // be taken for control characters.
            if (static_cast<unsigned char>(*c) < 0x20)
                return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
            if (*c != '\\') {
                out += *c;
                continue;
            }
            auto e = peek();
            if (!e)
                return fail(error("EOF while parsing a string"));
            next();
            switch (*e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t code = TRY(read_hex4());
                if (code >= 0xd800 && code < 0xdc00) {
                    if (!(peek() == '\\'))
                        return fail(error("unexpected end of hex escape"));
                    next();
                    if (!(peek() == 'u'))
                        return fail(error("unexpected end of hex escape"));
                    next();
                    uint32_t low = TRY(read_hex4());
                    if (low < 0xdc00 || low > 0xdfff)
                        return fail(error("lone leading surrogate in hex escape"));
                    code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                } else if (code >= 0xdc00 && code <= 0xdfff) {
                    // A low half with no high half before it stands for no character.
                    return fail(error("lone leading surrogate in hex escape"));
                }
                append_utf8(out, code);
                break;
            }
            default:
                return fail(error("invalid escape"));
            }
        }
    }

    // Validates and skips one value of any kind.
    Result<void, std::string> skip_value(int depth)
    {
        char c = TRY(peek_value());
        switch (c) {
        case '"':
            // The string is decoded although the result is dropped, so bad escapes and bad UTF-8
            // fail in skipped values too.
            TRY(read_string());
            return {};
        case 't': return expect_literal("true");
        case 'f': return expect_literal("false");
        case 'n': return expect_literal("null");
        case '[':
        case '{': {
            // The depth passed in is the number of containers already open around this value. The
            // check comes before the recursion and so bounds the stack that nested input can use.
            if (depth + 1 > recursion_limit)
                return fail(error("recursion limit exceeded"));
            bool object = c == '{';
            next();
            char close = object ? '}' : ']';
            bool first = true;
            while (true) {
                char n = TRY(peek_value());
                // A closing bracket is accepted here before the first element or right after a
                // complete one. After a comma it is caught below as a trailing comma.
                if (n == close) {
                    next();
                    return {};
                }
                if (!first) {
                    if (n != ',')
                        return fail(error(object ? "expected `,` or `}`" : "expected `,` or `]`"));
                    next();
                    n = TRY(peek_value());
                    if (n == close)
                        return fail(error("trailing comma"));
                }
                first = false;
                if (object) {
                    if (n != '"')
                        return fail(error("key must be a string"));
                    TRY(read_string());
                    char colon = TRY(peek_value());
                    if (colon != ':')
                        return fail(error("expected `:`"));
                    next();
                }
                TRY(skip_value(depth + 1));
            }
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9'))
                return skip_number();
            // Consumed first so that the reported column is that of the offending character.
            next();
            return fail(error("expected value"));
        }
    }

    // The description of the next value for an "invalid type" message; the
    // value is consumed.
    Result<std::string, std::string> describe_value(int depth)
    {
        // The whole value is validated before it is described, so a syntax error inside it is
        // reported instead of the wrong type: [1,] gives "trailing comma", not "sequence".
        char c = TRY(peek_value());
        if (c == '"') {
            auto text = TRY(read_string());
            return "string " + nlohmann_quote(text);
        }
        if (c == 't' || c == 'f') {
            TRY(skip_value(depth));
            return std::string(c == 't' ? "boolean `true`" : "boolean `false`");
        }
        if (c == 'n') {
            TRY(skip_value(depth));
            return std::string("null");
        }
        if (c == '[' || c == '{') {
            TRY(skip_value(depth));
            return std::string(c == '[' ? "sequence" : "map");
        }
        // peek_value has already passed the white space, so the number's text starts exactly here.
        // A character that cannot start a number makes skip_value fail before the text is used.
        size_t start = m_pos;
        TRY(skip_value(depth));
        auto number = m_text.substr(start, m_pos - start);
        // The spelling decides, not the value: 1e3 and 1.0 are floating point, -5 is an integer.
        bool is_float = number.find_first_of(".eE") != std::string_view::npos;
        return fmt::format("{} `{}`", is_float ? "floating point" : "integer", number);
    }

private:
    // Reads exactly four digits in either case, after the u has been consumed. 00e9 gives 14 * 16
    // + 9 = 233.
    Result<uint32_t, std::string> read_hex4()
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            auto c = peek();
            if (!c)
                return fail(error("EOF while parsing a string"));
            next();
            int digit;
            if (*c >= '0' && *c <= '9')
                digit = *c - '0';
            else if (*c >= 'a' && *c <= 'f')
                digit = *c - 'a' + 10;
            else if (*c >= 'A' && *c <= 'F')
                digit = *c - 'A' + 10;
            else
                return fail(error("invalid escape"));
            value = value * 16 + static_cast<uint32_t>(digit);
        }
        return value;
    }

    // Picks the shortest encoding for the code point: 0xe9 becomes c3 a9 and 0x1f600 becomes f0 9f
    // 98 80. Lone surrogates have been refused by read_string before this is called.
    static void append_utf8(std::string& out, uint32_t code)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xc0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xe0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        }
    }

    static std::string nlohmann_quote(std::string_view text)
    {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        return out + "\"";
    }

    // Checks the spelling without converting it, so a number of any size passes.
    Result<void, std::string> skip_number()
    {
        // Consumes a run of digits and returns its length, where zero means that a required digit
        // is missing, as in "-", "1." or "1e+".
        auto digits = [&] {
            size_t count = 0;
            while (peek() && *peek() >= '0' && *peek() <= '9') {
                next();
                ++count;
            }
            return count;
        };
        if (peek() == '-')
            next();
        // A leading zero stands alone. In 012 the number ends after the 0, and the caller then
        // fails on the 1.
        if (peek() == '0') {
            next();
        } else if (digits() == 0) {
            return fail(error("invalid number"));
        }
        if (peek() == '.') {
            next();
            if (digits() == 0)
                return fail(error("invalid number"));
        }
        if (peek() == 'e' || peek() == 'E') {
            next();
            if (peek() == '+' || peek() == '-')
                next();
            if (digits() == 0)
                return fail(error("invalid number"));
        }
        return {};
    }

    std::string_view m_text;
    size_t m_pos { 0 };
    size_t m_line { 1 };
    size_t m_column { 0 };
};

// Any-value fields come back as raw JSON text, so a string keeps its quotes and escapes. Other
// fields must be strings and come back decoded.
Result<std::string, std::string> read_string_field(Reader& reader, bool any_value)
{
    if (any_value) {
        // White space goes first, otherwise it would become part of the slice.
        reader.skip_white();
        size_t const start = reader.position();
        TRY(reader.skip_value(1));
        return std::string(reader.slice(start));
    }
    char c = TRY(reader.peek_value());
    if (c == '"')
        return reader.read_string();
    auto found = TRY(reader.describe_value(1));
    return fail(reader.error(fmt::format("invalid type: {}, expected a string", found)));
}

}

Result<std::vector<std::string>, std::string> read_string_record(std::string_view json, StringRecordShape const& shape)
{
    return read_record(json, shape, {});
}

// On success the result has one entry per field of the shape, so callers can index it by field
// position. The any-value fields are matched by name, in the array form too.
Result<std::vector<std::string>, std::string> read_record(std::string_view json, StringRecordShape const& shape, std::span<std::string_view const> any_value_fields)
{
    Reader reader(json);
    size_t const count = shape.fields.size();
    auto takes_any = [&](size_t index) {
        return std::find(any_value_fields.begin(), any_value_fields.end(), shape.fields[index]) != any_value_fields.end();
    };
    // An empty optional means not seen yet. A field given as "" is set, so a second one is still a
    // duplicate.
    std::vector<std::optional<std::string>> values(count);
    char c = TRY(reader.peek_value());
    if (c == '{') {
        reader.next();
        bool first = true;
        while (true) {
            char n = TRY(reader.peek_value());
            if (n == '}') {
                reader.next();
                break;
            }
            if (!first) {
                if (n != ',')
                    return fail(reader.error("expected `,` or `}`"));
                reader.next();
                n = TRY(reader.peek_value());
                if (n == '}')
                    return fail(reader.error("trailing comma"));
            }
            first = false;
            if (n != '"')
                return fail(reader.error("key must be a string"));
            auto key = TRY(reader.read_string());
            // The value count marks a name that is not in the shape.
            size_t index = count;
            for (size_t i = 0; i < count; ++i) {
                if (shape.fields[i] == key)
                    index = i;
            }
            // Fails before the second value is read. Unknown names may repeat, as nothing is
            // stored for them.
            if (index < count && values[index])
                return fail(reader.error(fmt::format("duplicate field `{}`", key)));
            char colon = TRY(reader.peek_value());
            if (colon != ':')
                return fail(reader.error("expected `:`"));
            reader.next();
            if (index == count) {
                // An unknown member is dropped but must still be valid JSON.
                TRY(reader.skip_value(1));
                continue;
            }
            values[index] = TRY(read_string_field(reader, takes_any(index)));
        }
        for (size_t i = 0; i < count; ++i) {
            if (!values[i])
                return fail(reader.error(fmt::format("missing field `{}`", shape.fields[i])));
        }
    } else if (c == '[') {
        reader.next();
        for (size_t i = 0; i < count; ++i) {
            char n = TRY(reader.peek_value());
            // With three fields, ["101","a.b.c"] ends at index 2 and gives "invalid length 2" at
            // column 15, the closing bracket.
            if (n == ']') {
                reader.next();
                return fail(reader.error(fmt::format("invalid length {}, expected {}", i, shape.length_expectation)));
            }
            if (i > 0) {
                if (n != ',')
                    return fail(reader.error("expected `,` or `]`"));
                reader.next();
            }
            values[i] = TRY(read_string_field(reader, takes_any(i)));
        }
        // The array must close right after the last field. For two fields, ["a","b","c"] fails at
        // its second comma, column 9.
        char n = TRY(reader.peek_value());
        reader.next();
        if (n != ']')
            return fail(reader.error("trailing characters"));
    } else {
        auto found = TRY(reader.describe_value(0));
        return fail(reader.error(fmt::format("invalid type: {}, expected {}", found, shape.expectation)));
    }
    reader.skip_white();
    if (reader.peek()) {
        reader.next();
        return fail(reader.error("trailing characters"));
    }
    std::vector<std::string> out;
    // Both branches have filled every entry by now: the object form checked for missing fields,
    // and the array form stored one value per index.
    for (auto& v : values)
        out.push_back(std::move(*v));
    return out;
}

}
