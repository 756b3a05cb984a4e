// The one JSON reader that keeps members as written: any text either reads
// within the depth limit or fails, and what reads prints as JSON that reads
// to the same tree.

#include "runtime/json_value.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <string_view>

namespace {

// Numbers too large for a double read as infinities, which JSON cannot print.
bool has_non_finite(nlohmann::json const& tree)
{
    if (tree.is_number_float())
        return !std::isfinite(tree.get<double>());
    if (tree.is_structured())
        for (auto const& item : tree)
            if (has_non_finite(item))
                return true;
    return false;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    tovix::JsonReadOptions options;
    options.max_depth = 16;
    options.refuse_byte_order_mark = size % 2 == 0;
    if (size % 3 == 0)
        options.refuse_repeated_key = [](std::string_view key) { return "duplicate field `" + std::string(key) + "`"; };
    auto value = tovix::JsonValue::parse(text, options);
    if (!value)
        return 0;
    auto tree = value->to_json();
    if (has_non_finite(tree))
        return 0;
    auto again = nlohmann::json::parse(tree.dump(), nullptr, false);
    if (again.is_discarded() || again != tree)
        std::abort();
    (void)value->describe();
    return 0;
}
