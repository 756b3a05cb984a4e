/*
 * Converts a version's metadata between HotswapMeta and JSON text. The writer lays the text out by
 * hand, which fixes the key order and the two-space indentation, and the reader looks members up
 * by name, so it does not depend on that layout. Reading a text and writing it back drops keys the
 * reader does not know.
 */
#include "updater/hotswap_meta.h"

#include "updater/strict_json.h"

namespace tovix::updater {

namespace {

// Absent and null both give none, matching json_optional, which writes none as null.
Result<std::optional<std::string>, std::string> optional_text(nlohmann::json const& object, char const* key)
{
    auto const* value = json_member(object, key);
    if (!value || value->is_null())
        return std::optional<std::string> {};
    return std::optional<std::string> { TRY(json_as_text(*value, key)) };
}

// Every character but quotation mark, reverse solidus and controls is written
// as UTF-8; nlohmann's serializer does exactly that with ensure_ascii off.
std::string json_string(std::string const& text)
{
    // The strict handler throws on invalid UTF-8, so altered text is not stored;
    // write_hotswap_meta turns the exception into a failure.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::string json_optional(std::optional<std::string> const& text)
{
    return text ? json_string(*text) : std::string("null");
}

}

Result<HotswapMeta, std::string> read_hotswap_meta(std::string_view text)
{
    auto document = TRY(parse_strict_json(text));
    if (!document.is_object())
        return fail(std::string("invalid type: expected an object"));
    HotswapMeta meta;
    meta.version = TRY(json_as_text(*TRY(json_required(document, "version")), "version"));
    meta.sequence = TRY(json_as_u64(*TRY(json_required(document, "sequence")), "sequence"));
    meta.min_binary_version = TRY(json_as_text(*TRY(json_required(document, "min_binary_version")), "min_binary_version"));
    meta.confirmed = TRY(json_as_bool(*TRY(json_required(document, "confirmed")), "confirmed"));
    // A text without the count keeps the struct's initial value. Unlike the optional texts below,
    // a null here is not treated as absent but handed to json_as_u32.
    if (auto const* count = json_member(document, "unconfirmed_launch_count"))
        meta.unconfirmed_launch_count = TRY(json_as_u32(*count, "unconfirmed_launch_count"));
    meta.channel = TRY(optional_text(document, "channel"));
    meta.installed_with_binary = TRY(optional_text(document, "installed_with_binary"));
    return meta;
}

Result<std::string, std::string> write_hotswap_meta(HotswapMeta const& meta)
{
    // Nothing is returned until the whole text is built, so a bad string cannot leave half a
    // document behind.
    try {
        std::string text = "{";
        text += "\n  \"version\": " + json_string(meta.version);
        // From the second member on, each piece starts with the comma that ends the line before
        // it, so a new last member needs no change to its predecessor.
        text += ",\n  \"sequence\": " + std::to_string(meta.sequence);
        text += ",\n  \"min_binary_version\": " + json_string(meta.min_binary_version);
        text += ",\n  \"confirmed\": " + std::string(meta.confirmed ? "true" : "false");
        text += ",\n  \"unconfirmed_launch_count\": " + std::to_string(meta.unconfirmed_launch_count);
        text += ",\n  \"channel\": " + json_optional(meta.channel);
        text += ",\n  \"installed_with_binary\": " + json_optional(meta.installed_with_binary);
        text += "\n}";
        return text;
    } catch (nlohmann::json::exception const& error) {
        // Only a text that is not valid UTF-8 gets here.
        return fail(std::string(error.what()));
    }
}

}
