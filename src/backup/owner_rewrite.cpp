/*
 * Replaces one account id by another in rows taken from an archive. rewrite_row hands each
 * non-media column to rewrite_member, which opens texts holding JSON, and rewrite_json_refs then
 * walks the value down to its integers, strings and keys. Strings and keys are decided by
 * rewrite_local_ref, which knows a bare id, a pair of ids and a prefixed reference with a pair
 * inside. After the columns are rewritten, the row is checked for a conversation that now has the
 * new account on both sides.
 */
#include "src/backup/owner_rewrite.h"

#include "tovix-api/src/rest/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

namespace tovix::backup {

namespace {

constexpr std::string_view local_system = "local-system:";

// The tables whose rows belong to a conversation and go with it.
constexpr std::array<std::string_view, 4> chat_tables { "conversations", "conversation_meta", "messages", "media_files" };

// Takes digits alone, so a sign, a space or an empty side gives none. Leading zeros are accepted,
// and a number above 9223372036854775807 is refused by from_chars.
std::optional<std::int64_t> plain_id(std::string_view digits)
{
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// The pair with the old id replaced, smaller id first; none without the old id.
std::optional<std::string> rewritten_pair(OwnerRewrite const& rewrite, std::string_view text)
{
    auto pair = parse_id_pair(text);
    if (!pair || (pair->first != rewrite.old_id && pair->second != rewrite.old_id))
        return std::nullopt;
    std::int64_t other = pair->first == rewrite.old_id ? pair->second : pair->first;
    // The order is worked out anew because the new id may sort differently: with 1001 becoming
    // 2002, "1001:1500" turns into "1500:2002".
    auto [low, high] = std::minmax(rewrite.new_id, other);
    return std::to_string(low) + ":" + std::to_string(high);
}

// Unsigned values are compared as unsigned, since a signed read would wrap: 18446744073709551615
// would otherwise equal an id of -1.
bool is_integer_equal(nlohmann::json const& value, std::int64_t id)
{
    if (value.is_number_unsigned())
        return id >= 0 && value.get<std::uint64_t>() == std::uint64_t(id);
    return value.is_number_integer() && value.get<std::int64_t>() == id;
}

// Handles one column value. A string that holds a JSON array or object is rewritten inside and
// stored as text again; other values go to the plain walk. Strings within the parsed JSON are
// matched as references and not parsed a second time.
void rewrite_member(OwnerRewrite const& rewrite, nlohmann::json& member)
{
    if (member.is_string()) {
        auto const& text = member.get_ref<std::string const&>();
        // Texts nested too deep for the recursive walk count as no JSON.
        if (!text.empty() && (text.front() == '[' || text.front() == '{') && api::is_json_value(text)) {
            auto parsed = nlohmann::json::parse(text, nullptr, false);
            if (!parsed.is_discarded()) {
                // Written back only when changed, so untouched texts keep
                // their own spacing.
                if (rewrite_json_refs(rewrite, parsed))
                    member = parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                return;
            }
        }
    }
    rewrite_json_refs(rewrite, member);
}

}

OwnerRewrite::OwnerRewrite(std::int64_t from, std::int64_t to)
    : old_id(from)
    , new_id(to)
    , old_text(std::to_string(from))
    , new_text(std::to_string(to))
{
}

// Splits at the first colon; a second colon lands in the right side, which then fails the digit
// check.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_id_pair(std::string_view text)
{
    auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto first = plain_id(text.substr(0, colon));
    auto second = plain_id(text.substr(colon + 1));
    if (!first || !second)
        return std::nullopt;
    return std::pair { *first, *second };
}

// With 1001 becoming 2002, "1001" gives "2002" and "local-system:x:1001:1500:77" gives
// "local-system:x:1500:2002:77". A longer text that merely contains the id is left alone.
std::optional<std::string> rewrite_local_ref(OwnerRewrite const& rewrite, std::string_view text)
{
    if (text == rewrite.old_text)
        return rewrite.new_text;
    if (!text.starts_with(local_system))
        return rewritten_pair(rewrite, text);
    auto rest = text.substr(local_system.size());
    auto kind_end = rest.find(':');
    if (kind_end == std::string_view::npos)
        return std::nullopt;
    auto kind = rest.substr(0, kind_end);
    auto follows = rest.substr(kind_end + 1);
    // The last colon ends the pair, as the pair has a colon of its own: "1001:1500:77" splits into
    // "1001:1500" and "77".
    auto tail_start = follows.rfind(':');
    if (tail_start == std::string_view::npos)
        return std::nullopt;
    auto pair = rewritten_pair(rewrite, follows.substr(0, tail_start));
    if (!pair)
        return std::nullopt;
    return std::string(local_system) + std::string(kind) + ":" + *pair + ":" + std::string(follows.substr(tail_start + 1));
}

// Recurses once per nesting level, so callers must bound the depth of what they pass.
// Floating-point numbers are left as they are, even 1001.0.
bool rewrite_json_refs(OwnerRewrite const& rewrite, nlohmann::json& value)
{
    if (value.is_number_integer()) {
        if (!is_integer_equal(value, rewrite.old_id))
            return false;
        value = rewrite.new_id;
        return true;
    }
    if (value.is_string()) {
        auto replaced = rewrite_local_ref(rewrite, value.get_ref<std::string const&>());
        if (!replaced)
            return false;
        value = std::move(*replaced);
        return true;
    }
    bool changed = false;
    if (value.is_array()) {
        // The call stands before the "or" so that later elements are still rewritten once one has
        // changed.
        for (auto& element : value)
            changed = rewrite_json_refs(rewrite, element) || changed;
        return changed;
    }
    if (!value.is_object())
        return false;
    // Keys cannot be renamed during the walk, so the new names are collected first and the object
    // is rebuilt only when there are some.
    std::map<std::string, std::string> renamed;
    for (auto& [key, member] : value.items()) {
        changed = rewrite_json_refs(rewrite, member) || changed;
        if (auto new_key = rewrite_local_ref(rewrite, key))
            renamed.emplace(key, std::move(*new_key));
    }
    if (renamed.empty())
        return changed;
    // Members come in ascending key order; a rewritten key that meets
    // another one keeps the member that comes later.
    auto rebuilt = nlohmann::json::object();
    for (auto& [key, member] : value.items()) {
        auto found = renamed.find(key);
        rebuilt[found == renamed.end() ? key : found->second] = std::move(member);
    }
    value = std::move(rebuilt);
    return true;
}

bool rewrite_row(OwnerRewrite const& rewrite, BackupTable const& table, nlohmann::json& row)
{
    // Columns absent from the row are skipped, and members the table does not list are not
    // rewritten.
    for (auto column : table.columns) {
        if (table.media_column(column))
            continue;
        auto member = row.find(std::string(column));
        if (member != row.end())
            rewrite_member(rewrite, *member);
    }
    if (table.table == "conversations") {
        auto reason = row.find("archived_reason");
        if (reason != row.end() && *reason == "ws_delete")
            *reason = "not_found";
    }
    // This must follow the column loop, because it compares with the new id. A chat between the
    // two accounts, "1001:2002", has become "2002:2002" by now. Chat tables drop such a row; other
    // tables keep it with a null conversation.
    auto conversation = row.find("conversation_id");
    if (conversation != row.end() && conversation->is_string()) {
        auto pair = parse_id_pair(conversation->get_ref<std::string const&>());
        if (pair && pair->first == rewrite.new_id && pair->second == rewrite.new_id) {
            if (std::ranges::find(chat_tables, table.table) != chat_tables.end())
                return true;
            *conversation = nullptr;
        }
    }
    if (table.table == "media_files") {
        constexpr std::string_view drawer = "drawer:";
        auto key = row.find("media_key");
        // The prefix is swapped and the rest kept: "drawer:abc" becomes "restored-drawer:abc".
        if (key != row.end() && key->is_string() && key->get_ref<std::string const&>().starts_with(drawer))
            *key = "restored-drawer:" + key->get_ref<std::string const&>().substr(drawer.size());
    }
    return false;
}

}
