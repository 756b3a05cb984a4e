#include "src/storage/provider_keys.h"

#include "src/storage/storage.h"
#include "tovix-api/src/rest/text.h"

#include <algorithm>

namespace tovix::storage {

namespace {

Error unknown_name(std::string_view name)
{
    // The name is the page's own text, not a secret; it says which call went wrong.
    return Error::invalid_argument("unknown provider key name: " + std::string(name.substr(0, 64)));
}

}

bool is_provider_key_name(std::string_view name)
{
    return std::find(provider_key_names.begin(), provider_key_names.end(), name) != provider_key_names.end();
}

std::string provider_key_entry(std::string_view name)
{
    return "provider-key:" + std::string(name);
}

Result<std::optional<std::string>> read_provider_key(std::string_view name)
{
    if (!is_provider_key_name(name))
        return fail(unknown_name(name));
    auto bytes = TRY(storage_read(provider_key_entry(name)));
    if (!bytes || bytes->empty())
        return std::optional<std::string> {};
    return std::optional<std::string> { std::string(bytes->begin(), bytes->end()) };
}

Result<void> write_provider_key(std::string_view name, std::string_view key)
{
    if (!is_provider_key_name(name))
        return fail(unknown_name(name));
    // The page trims the same way: a pasted key often ends in a line break.
    key = api::trim_unicode(key);
    if (key.empty())
        return storage_delete(provider_key_entry(name));
    if (key.size() > provider_key_max_bytes)
        return fail(Error::invalid_argument("the key is longer than " + std::to_string(provider_key_max_bytes) + " bytes"));
    // Keys are single-line tokens; a control character means a paste went wrong.
    if (std::any_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return fail(Error::invalid_argument("the key contains control characters"));
    auto const* data = reinterpret_cast<uint8_t const*>(key.data());
    return storage_write(provider_key_entry(name), { data, key.size() });
}

Result<void> delete_provider_key(std::string_view name)
{
    if (!is_provider_key_name(name))
        return fail(unknown_name(name));
    return storage_delete(provider_key_entry(name));
}

}
