/*
 * Reads the update endpoint's JSON into a HotswapManifest: the text is parsed strictly, then five
 * required fields are taken in a fixed order, then four optional ones. The first problem ends the
 * read. Unknown keys are ignored because nothing looks them up.
 */
#include "updater/hotswap_manifest.h"

#include "updater/strict_json.h"

namespace tovix::updater {

namespace {

// Missing or null gives none.
nlohmann::json const* optional(nlohmann::json const& object, char const* key)
{
    auto const* value = json_member(object, key);
    return value && !value->is_null() ? value : nullptr;
}

}

Result<HotswapManifest, std::string> read_hotswap_manifest(std::string_view bytes)
{
    auto document = TRY(parse_strict_json(bytes));
    if (!document.is_object())
        return fail(std::string("invalid type: expected an object"));
    HotswapManifest manifest;
    // The inner TRY yields a pointer to the member or fails when it is missing; the outer one
    // converts the value. The pointers refer into `document`, which therefore has to outlive these
    // steps.
    manifest.version = TRY(json_as_text(*TRY(json_required(document, "version")), "version"));
    manifest.sequence = TRY(json_as_u64(*TRY(json_required(document, "sequence")), "sequence"));
    manifest.url = TRY(json_as_text(*TRY(json_required(document, "url")), "url"));
    manifest.signature = TRY(json_as_text(*TRY(json_required(document, "signature")), "signature"));
    manifest.min_binary_version = TRY(json_as_text(*TRY(json_required(document, "min_binary_version")), "min_binary_version"));
    // Absent and null both leave the field as none, but a present value of the wrong type still
    // fails the whole manifest.
    if (auto const* value = optional(document, "notes"))
        manifest.notes = TRY(json_as_text(*value, "notes"));
    if (auto const* value = optional(document, "pub_date"))
        manifest.pub_date = TRY(json_as_text(*value, "pub_date"));
    if (auto const* value = optional(document, "mandatory"))
        manifest.mandatory = TRY(json_as_bool(*value, "mandatory"));
    if (auto const* value = optional(document, "bundle_size"))
        manifest.bundle_size = TRY(json_as_u64(*value, "bundle_size"));
    return manifest;
}

}
