#pragma once

// JSON.stringify writes a UTF-16 surrogate without its partner (text cut in
// the middle of an emoji) as an escape such as "\ud83d", which JSON readers
// refuse. Texts from the page are read through this repair first.

#include <optional>
#include <string>
#include <string_view>

namespace tovix {

// The JSON text with every lone surrogate escape inside a string written as
// "\ufffd", or nothing when there is none (nothing is copied then). Pairs stay
// as they are, and the text keeps its length, so offsets in it still hold.
std::optional<std::string> replace_lone_surrogates(std::string_view json_text);

}
