/*
 * Reads a JSON object or array into a list of strings in the declared field order, and words each
 * failure with the line and column where it was noticed. The whole text is parsed first, so a
 * syntax error anywhere wins over a wrong or missing field. read_record then fills one slot per
 * field, by key for an object or by position for an array, and field_text converts each value.
 * RecordText turns byte offsets from the parser into positions, and syntax_text rewords the
 * parser's own errors.
 */
#include "tovix-api/src/json/string_record.h"

#include "runtime/json_value.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>

namespace tovix::api {

namespace {

// Where the reader stopped, as "at line L column C" (the column counts the
// bytes of the line read so far).
class RecordText {
public:
    // Keeps only a view, so the JSON text must outlive this object.
    explicit RecordText(std::string_view text)
        : m_text(text)
    {
    }

    std::string at(std::size_t offset, std::string_view what) const
    {
        offset = std::min(offset, m_text.size());
        auto const before = m_text.substr(0, offset);
        auto const line = 1 + std::count(before.begin(), before.end(), '\n');
        auto const newline = before.rfind('\n');
        auto const column = newline == std::string_view::npos ? offset : offset - newline - 1;
        return fmt::format("{} at line {} column {}", what, line, column);
    }

    // Just past the first byte after `offset` that is not white space.
    std::size_t next_byte(std::size_t offset) const
    {
        while (offset < m_text.size() && (m_text[offset] == ' ' || m_text[offset] == '\t' || m_text[offset] == '\n' || m_text[offset] == '\r'))
            ++offset;
        return std::min(offset + 1, m_text.size());
    }

    // The slice is taken from the source unchanged, so spacing and number spelling survive.
    std::string_view written(JsonValue const& value) const { return m_text.substr(value.source_begin(), value.source_end() - value.source_begin()); }

private:
    std::string_view m_text;
};

// Tries the error's kind first, then the known wordings, then a trimmed copy of the parser's
// message. The tables depend on the parser's exact phrases; a phrase that changes there drops
// through to the trimmed message.
std::string syntax_text(RecordText const& text, JsonSyntaxError const& error)
{
    switch (error.kind) {
    case JsonSyntaxError::Kind::EndOfInput: return text.at(error.offset, "EOF while parsing a value");
    case JsonSyntaxError::Kind::TrailingText: return text.at(error.offset, "trailing characters");
    case JsonSyntaxError::Kind::InvalidUtf8: return text.at(error.offset, "invalid unicode code point");
    case JsonSyntaxError::Kind::Refused: return text.at(error.offset, error.message);
    case JsonSyntaxError::Kind::Other: break;
    }
    // What was expected, in this reader's words.
    struct Expected {
        std::string_view parser;
        std::string_view ours;
    };
    static constexpr Expected expectations[] {
        { "expected '[', '{', or a literal", "expected value" },
        { "expected string literal", "key must be a string" },
        { "expected ':'", "expected `:`" },
        { "expected '}'", "expected `,` or `}`" },
        { "expected ']'", "expected `,` or `]`" },
    };
    // These phrases must end the message, whereas the refusals below may stand anywhere in it. A
    // message that fits both tables takes its text from this one.
    for (auto const& expected : expectations) {
        if (error.message.ends_with(expected.parser))
            return text.at(error.offset, expected.ours);
    }
    // What the parser's scanner refused, by the words it names it with.
    static constexpr Expected refusals[] {
        { "missing closing quote", "EOF while parsing a string" },
        { "control character", "control character (\\u0000-\\u001F) found while parsing a string" },
        { "invalid literal", "expected ident" },
    };
    for (auto const& refusal : refusals) {
        if (error.message.find(refusal.parser) != std::string::npos)
            return text.at(error.offset, refusal.ours);
    }
    // Otherwise the parser's own words, without its position prefix and
    // without the bytes it last read: they are the answer's, and may be a
    // token's.
    std::string message = error.message;
    if (auto from = message.find("syntax error"); from != std::string::npos)
        message.erase(0, from);
    if (auto read = message.find("; last read: '"); read != std::string::npos) {
        // The 14 skips the length of the marker, so the search starts behind the opening quote.
        // The erase runs through the closing quote and keeps the semicolon: "x; last read: 'ab';
        // expected y" becomes "x; expected y". With no closing quote, the rest of the message
        // goes.
        auto end = message.find("'; ", read + 14);
        message.erase(read, end == std::string::npos ? std::string::npos : end + 1 - read);
    }
    return text.at(error.offset, message);
}

Result<std::string, std::string> field_text(RecordText const& text, JsonValue const& value, bool any_value)
{
    // Comes before the type check, so a null in such a field is returned as its text, while in a
    // plain field it is a type error.
    if (any_value)
        return std::string(text.written(value));
    if (value.kind() != JsonValue::Kind::String)
        return fail(text.at(value.source_end(), fmt::format("invalid type: {}, expected a string", value.describe())));
    return value.as_string();
}

}

Result<std::vector<std::string>, std::string> read_string_record(std::string_view json, StringRecordShape const& shape)
{
    // With no any-value names, each declared field must be a JSON string.
    return read_record(json, shape, {});
}

Result<std::vector<std::string>, std::string> read_record(std::string_view json, StringRecordShape const& shape, std::span<std::string_view const> any_value_fields)
{
    static JsonReadOptions const options { .max_depth = 128, .too_deep_text = "recursion limit exceeded", .refuse_repeated_key = {}, .refuse_byte_order_mark = true };
    RecordText const text(json);
    auto parsed = JsonValue::parse_located(json, options);
    if (!parsed)
        return fail(syntax_text(text, parsed.error()));
    auto const& value = *parsed;
    auto const& fields = shape.fields;
    auto takes_any = [&](std::size_t index) { return std::ranges::find(any_value_fields, fields[index]) != any_value_fields.end(); };
    // An empty optional means not seen yet, which keeps an empty string distinct from a missing
    // field.
    std::vector<std::optional<std::string>> values(fields.size());
    if (value.kind() == JsonValue::Kind::Object) {
        auto const& members = value.members();
        for (std::size_t m = 0; m < members.size(); ++m) {
            auto const& [key, member] = members[m];
            auto const index = static_cast<std::size_t>(std::ranges::find(fields, key) - fields.begin());
            // Unknown keys are passed over before the duplicate test, so their repeats do no harm.
            if (index == fields.size())
                continue;
            if (values[index])
                return fail(text.at(value.key_end(m), fmt::format("duplicate field `{}`", key)));
            values[index] = TRY(field_text(text, member, takes_any(index)));
        }
        // Runs once all members are read; if several fields are missing, the first in declared
        // order is named.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!values[i])
                return fail(text.at(value.source_end(), fmt::format("missing field `{}`", fields[i])));
        }
    } else if (value.kind() == JsonValue::Kind::Array) {
        auto const& items = value.items();
        // Elements are converted before the count is checked, so with three string fields [1]
        // fails for its type, not its length.
        for (std::size_t i = 0; i < std::min(items.size(), fields.size()); ++i)
            values[i] = TRY(field_text(text, items[i], takes_any(i)));
        if (items.size() < fields.size())
            return fail(text.at(value.source_end(), fmt::format("invalid length {}, expected {}", items.size(), shape.length_expectation)));
        // Points just behind the byte that follows the last wanted element: for ["a","b"] and one
        // field that byte is the comma, giving column 5.
        if (items.size() > fields.size())
            return fail(text.at(text.next_byte(items[fields.size() - 1].source_end()), "trailing characters"));
    } else {
        return fail(text.at(value.source_end(), fmt::format("invalid type: {}, expected {}", value.describe(), shape.expectation)));
    }
    std::vector<std::string> out;
    out.reserve(values.size());
    // Each slot is filled by now, because both branches return early on a gap.
    for (auto& v : values)
        out.push_back(std::move(*v));
    return out;
}

}
