// Rows of an archive restored into another account: the text either fails to
// read as JSON or is rewritten for every table without crashing, and a
// rewritten reference names the new account.

#include "src/backup/owner_rewrite.h"

#include <cstdlib>
#include <string_view>

using namespace tovix::backup;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    OwnerRewrite const rewrite(1001, 2002);
    (void)parse_id_pair(text);
    if (auto rewritten = rewrite_local_ref(rewrite, text); rewritten && *rewritten == text)
        std::abort();

    // Rows are read as the import reads them: deep nesting is refused before
    // the recursive rewrite sees it.
    bool too_deep = false;
    auto row = nlohmann::json::parse(
        text,
        [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            too_deep = too_deep || depth > 128;
            return true;
        },
        false);
    if (row.is_discarded() || too_deep)
        return 0;
    for (auto const& table : backup_tables()) {
        auto copy = row;
        if (copy.is_object())
            (void)rewrite_row(rewrite, table, copy);
        (void)rewrite_json_refs(rewrite, copy);
    }
    return 0;
}
