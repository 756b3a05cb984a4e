#pragma once

// The two pattern languages of the access scopes and label patterns.

#include <string>
#include <string_view>
#include <vector>

namespace tovix::access {

// Whole-text glob: "*" matches any run of characters, "/" included; every
// other character matches itself.
bool text_glob_matches(std::string_view pattern, std::string_view text);

// One path component against one pattern component: "*" matches any run of
// characters within the component (a leading dot included).
bool component_matches(std::string_view pattern, std::string_view component);

// Component-wise path glob: a pattern component "**" matches any number of
// whole components, except that a trailing "**" needs at least one (so
// "dir/**" names what is beneath dir, not dir itself).
bool path_glob_matches(std::vector<std::string> const& pattern, std::vector<std::string> const& path);

// Whether the pattern could match `path` itself or anything beneath it.
bool path_glob_reaches_into(std::vector<std::string> const& pattern, std::vector<std::string> const& path);

}
