/*
 * Reads JSON text into a tree with source offsets, and converts such trees to and from nlohmann's.
 * The parser walks the text through an iterator that records the furthest byte taken, and the tree
 * builder shares that record to place each value and to locate a failure. Parser events open
 * containers on a stack; a finished value moves into the container on top, or becomes the root
 * when the stack is empty. The plain parse runs the located one and keeps just the message of its
 * error.
 */
#include "runtime/json_value.h"

#include <algorithm>
#include <fmt/format.h>
#include <iterator>
#include <unordered_set>

namespace tovix {

JsonValue JsonValue::boolean(bool value)
{
    JsonValue v;
    v.m_kind = Kind::Boolean;
    v.m_bool = value;
    return v;
}

JsonValue JsonValue::integer(int64_t value)
{
    JsonValue v;
    v.m_kind = Kind::Integer;
    v.m_int = value;
    return v;
}

JsonValue JsonValue::unsigned_integer(uint64_t value)
{
    // Anything that fits int64 becomes Integer, so a number has one kind whichever factory made
    // it; 9223372036854775808 is the first value stored as Unsigned.
    if (value <= uint64_t(INT64_MAX))
        return integer(int64_t(value));
    JsonValue v;
    v.m_kind = Kind::Unsigned;
    v.m_uint = value;
    return v;
}

JsonValue JsonValue::floating(double value)
{
    JsonValue v;
    v.m_kind = Kind::Float;
    v.m_float = value;
    return v;
}

JsonValue JsonValue::string(std::string value)
{
    JsonValue v;
    v.m_kind = Kind::String;
    v.m_string = std::move(value);
    return v;
}

JsonValue JsonValue::array(std::vector<JsonValue> items)
{
    JsonValue v;
    v.m_kind = Kind::Array;
    v.m_items = std::move(items);
    return v;
}

JsonValue JsonValue::object(std::vector<Member> members)
{
    JsonValue v;
    v.m_kind = Kind::Object;
    v.m_members = std::move(members);
    return v;
}

// A linear scan, so the first of repeated keys wins here, while to_json keeps the last. Values
// other than objects have no members and give null. The pointer leads into this tree and dies when
// its members change.
JsonValue const* JsonValue::find(std::string_view key) const
{
    for (auto const& [name, value] : m_members) {
        if (name == key)
            return &value;
    }
    return nullptr;
}

namespace {

// Walks the text for the parser and remembers the furthest byte it took:
// the parser's own positions count the end of input as a character.
struct ReadingIterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = char const*;
    using reference = char const&;

    char const* at { nullptr };
    // Points to a variable outside the iterator, so copies made by the parser all report to the
    // same place.
    char const** furthest { nullptr };

    reference operator*() const { return *at; }
    ReadingIterator& operator++()
    {
        ++at;
        // The mark moves forward only; an older copy stepping over bytes already taken leaves it
        // alone.
        if (at > *furthest)
            *furthest = at;
        return *this;
    }
    ReadingIterator operator++(int)
    {
        auto before = *this;
        ++*this;
        return before;
    }
    bool operator==(ReadingIterator const& other) const { return at == other.at; }
};

bool is_json_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}

// Builds the tree from the parser's events. Containers under construction
// sit on a stack; a finished value goes into its parent.
class JsonTreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
public:
    // Keeps the text as a view and the other two by reference, so all must outlive the builder.
    // The furthest pointer has to be a reference because it moves during the parse.
    JsonTreeBuilder(std::string_view text, char const* const& furthest, JsonReadOptions const& options)
        : m_text(text)
        , m_furthest(furthest)
        , m_options(options)
    {
    }

    bool null() override { return add(JsonValue::null(), read()); }
    bool boolean(bool v) override { return add(JsonValue::boolean(v), read()); }
    bool number_integer(number_integer_t v) override { return add(JsonValue::integer(v), number_end()); }
    bool number_unsigned(number_unsigned_t v) override { return add(JsonValue::unsigned_integer(v), number_end()); }
    bool number_float(number_float_t v, string_t const&) override { return add(JsonValue::floating(v), number_end()); }
    bool string(string_t& v) override { return add(JsonValue::string(std::move(v)), read()); }
    // JSON text has no binary values, so this event would end the read.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override
    {
        if (too_deep())
            return false;
        m_stack.push_back({ JsonValue::object(), {}, {} });
        // The start is worked out from m_last, the end of the previous token, so it must be taken
        // before m_last moves past the bracket.
        m_stack.back().value.m_begin = value_begin();
        m_last = read();
        return true;
    }
    bool key(string_t& k) override
    {
        auto& top = m_stack.back();
        // The set takes a copy of the key, since the key itself is moved into pending_key below.
        // Returning false makes the parser stop, and failure() then reports the text in m_refused.
        if (m_options.refuse_repeated_key && !top.keys.insert(k).second) {
            m_refused = m_options.refuse_repeated_key(k);
            return false;
        }
        top.pending_key = std::move(k);
        m_last = read();
        // One entry per key, in member order, so entry i belongs to member i.
        top.value.m_key_ends.push_back(m_last);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override
    {
        if (too_deep())
            return false;
        m_stack.push_back({ JsonValue::array(), {}, {} });
        m_stack.back().value.m_begin = value_begin();
        m_last = read();
        return true;
    }
    bool end_array() override { return close(); }
    // Keeps the parser's message for failure(), which sorts errors partly by its wording.
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& e) override
    {
        m_parse_error = e.what();
        return false;
    }

    // Moves the root out, so call it once, after a successful parse.
    JsonValue take_root() { return std::move(m_root); }

    JsonSyntaxError failure() const
    {
        // The order of the checks matters: a refusal leaves no parser message, and bad UTF-8 is
        // reported as such even after a complete root.
        std::size_t const stopped = read();
        if (!m_refused.empty())
            return { JsonSyntaxError::Kind::Refused, stopped, m_refused };
        std::string message = m_parse_error.empty() ? std::string("invalid JSON") : m_parse_error;
        if (message.find("ill-formed UTF-8") != std::string::npos)
            return { JsonSyntaxError::Kind::InvalidUtf8, string_end(stopped), std::move(message) };
        if (m_root_done)
            return { JsonSyntaxError::Kind::TrailingText, std::min(past_white(m_root.m_end) + 1, m_text.size()), std::move(message) };
        if (stopped >= m_text.size())
            return { JsonSyntaxError::Kind::EndOfInput, m_text.size(), std::move(message) };
        return { JsonSyntaxError::Kind::Other, stopped, std::move(message) };
    }

private:
    std::size_t read() const { return static_cast<std::size_t>(m_furthest - m_text.data()); }

    // A number is known only once the byte after it was read, unless the
    // text ended with it.
    std::size_t number_end() const
    {
        // In "[12]" the bracket has been read too, so 4 becomes 3. A text of just "12" ends at 2
        // with a digit and stays 2, while "12 " ends with a space and goes from 3 to 2.
        auto const at = read();
        bool const ended_with_it = at == m_text.size() && at > 0 && m_text[at - 1] >= '0' && m_text[at - 1] <= '9';
        return ended_with_it ? at : at - 1;
    }

    // Just past the closing quote of the string that `at` is inside.
    std::size_t string_end(std::size_t at) const
    {
        while (at < m_text.size()) {
            if (m_text[at] == '"')
                return at + 1;
            // A backslash takes the next byte with it, so \" does not count as the closing quote.
            // This may step past the end, where the text's size is returned.
            at += m_text[at] == '\\' ? 2 : 1;
        }
        return m_text.size();
    }

    std::size_t past_white(std::size_t at) const
    {
        while (at < m_text.size() && is_json_white(m_text[at]))
            ++at;
        return at;
    }

    // The first byte of the value that comes next: after white space, a
    // separator and white space again.
    std::size_t value_begin() const
    {
        // In "[1, 2]" m_last is 2 after the first number; the comma and the space are skipped, and
        // the second number begins at 4. The same steps pass the colon after a key.
        std::size_t at = m_last;
        if (m_stack.empty() && m_text.substr(at).starts_with("\xEF\xBB\xBF"))
            at += 3;
        at = past_white(at);
        if (at < m_text.size() && (m_text[at] == ':' || m_text[at] == ','))
            at = past_white(at + 1);
        return at;
    }

    bool too_deep()
    {
        // Checked before the new container is pushed: with max_depth 16, sixteen nested containers
        // pass and the seventeenth is refused. A scalar root is never counted.
        if (m_stack.size() < m_options.max_depth)
            return false;
        m_refused = m_options.too_deep_text;
        return true;
    }

    // A container whose closing bracket has not come yet. pending_key bridges the gap between a
    // key event and its value, and stays unused in arrays.
    struct Open {
        JsonValue value;
        std::string pending_key;
        // The keys seen so far, kept only when a repeated key is refused.
        std::unordered_set<std::string> keys;
    };

    bool add(JsonValue v, std::size_t end)
    {
        // Scalars get their start here, while containers got theirs when they opened. The kind
        // test keeps a container that starts at 0 from being measured again, now that m_last lies
        // behind its contents.
        if (v.m_begin == 0 && v.kind() != JsonValue::Kind::Array && v.kind() != JsonValue::Kind::Object)
            v.m_begin = value_begin();
        v.m_end = end;
        m_last = end;
        if (m_stack.empty()) {
            m_root = std::move(v);
            m_root_done = true;
            return true;
        }
        auto& top = m_stack.back();
        // Each key event is followed by one value, so pending_key holds the key of this value and
        // can be moved away.
        if (top.value.kind() == JsonValue::Kind::Object)
            top.value.members().emplace_back(std::move(top.pending_key), std::move(v));
        else
            top.value.items().push_back(std::move(v));
        return true;
    }

    bool close()
    {
        // The container must leave the stack before add() runs, or add() would take it for its own
        // parent.
        JsonValue done = std::move(m_stack.back().value);
        m_stack.pop_back();
        return add(std::move(done), read());
    }

    std::string_view m_text;
    char const* const& m_furthest;
    JsonReadOptions const& m_options;
    std::vector<Open> m_stack;
    JsonValue m_root;
    // Tells a finished root from none yet, since an unset m_root looks like a parsed null.
    bool m_root_done { false };
    // Just past the last token handled.
    std::size_t m_last { 0 };
    std::string m_refused;
    std::string m_parse_error;
};

Result<JsonValue> JsonValue::parse(std::string_view text, JsonReadOptions const& options)
{
    auto parsed = parse_located(text, options);
    if (!parsed)
        return fail(Error::invalid_argument(std::move(parsed.error().message)));
    return std::move(*parsed);
}

Result<JsonValue, JsonSyntaxError> JsonValue::parse_located(std::string_view text, JsonReadOptions const& options)
{
    if (options.refuse_byte_order_mark && text.starts_with("\xEF\xBB\xBF"))
        return fail(JsonSyntaxError { JsonSyntaxError::Kind::Refused, 0, "unexpected byte order mark" });
    // Declared before the builder and both iterators, which all refer to it.
    char const* furthest = text.data();
    JsonTreeBuilder builder(text, furthest, options);
    ReadingIterator first { text.data(), &furthest };
    ReadingIterator last { text.data() + text.size(), &furthest };
    bool ok = false;
    try {
        // The last two arguments demand that the whole text be consumed and that comments be
        // refused.
        ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
    } catch (std::exception const& e) {
        // Exceptions thrown during the read, such as one from the refuse_repeated_key callback,
        // become an ordinary failure without a position.
        return fail(JsonSyntaxError { JsonSyntaxError::Kind::Other, 0, e.what() });
    }
    if (!ok)
        return fail(builder.failure());
    return builder.take_root();
}

JsonValue JsonValue::from_json(nlohmann::json const& json)
{
    switch (json.type()) {
    case nlohmann::json::value_t::boolean:
        return boolean(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return integer(json.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        // Goes through the factory, so a small unsigned number becomes Integer, just as it does
        // when parsed.
        return unsigned_integer(json.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
        return floating(json.get<double>());
    case nlohmann::json::value_t::string:
        return string(json.get<std::string>());
    case nlohmann::json::value_t::array: {
        std::vector<JsonValue> items;
        for (auto const& item : json)
            items.push_back(from_json(item));
        return array(std::move(items));
    }
    case nlohmann::json::value_t::object: {
        std::vector<Member> members;
        // Members come in the tree's own order, which for nlohmann::json is sorted by key, not the
        // order of the source text.
        for (auto const& [key, value] : json.items())
            members.emplace_back(key, from_json(value));
        return object(std::move(members));
    }
    // Binary and discarded values have no counterpart here and become null.
    default:
        return null();
    }
}

nlohmann::json JsonValue::to_json() const
{
    switch (m_kind) {
    case Kind::Null:
        return nullptr;
    case Kind::Boolean:
        return m_bool;
    case Kind::Integer:
        // As nlohmann's own parser gives them: non-negative integers unsigned.
        if (m_int >= 0)
            return static_cast<uint64_t>(m_int);
        return m_int;
    case Kind::Unsigned:
        return m_uint;
    case Kind::Float:
        return m_float;
    case Kind::String:
        return m_string;
    case Kind::Array: {
        auto out = nlohmann::json::array();
        // Recurses once per nesting level, so the depth limit of the read also bounds the stack
        // used here.
        for (auto const& item : m_items)
            out.push_back(item.to_json());
        return out;
    }
    case Kind::Object: {
        auto out = nlohmann::json::object();
        for (auto const& [key, value] : m_members)
            out[key] = value.to_json();
        return out;
    }
    }
    return nullptr;
}

std::string JsonValue::describe() const
{
    switch (m_kind) {
    case Kind::Null:
        return "null";
    case Kind::Boolean:
        return fmt::format("boolean `{}`", m_bool);
    case Kind::Integer:
        return fmt::format("integer `{}`", m_int);
    case Kind::Unsigned:
        return fmt::format("integer `{}`", m_uint);
    case Kind::Float:
        return fmt::format("floating point `{}`", m_float);
    case Kind::String:
        // Dumping adds the quotes and escapes inner ones, so a"b is shown as "a\"b". It throws on
        // text that is not UTF-8; parsed strings have passed that check, but strings built by hand
        // must meet it themselves.
        return fmt::format("string {}", nlohmann::json(m_string).dump());
    case Kind::Array:
        // Containers are named without their contents, which keeps the message short however large
        // they are.
        return "sequence";
    case Kind::Object:
        return "map";
    }
    return "value";
}

}
