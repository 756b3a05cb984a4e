/*
 * Implements wildcard matching for flat text and, built on it, for paths already split into
 * components. Splitting first is what keeps "*" inside one component, while "**" gets its meaning
 * from the recursion over the component lists. The functions keep no state and read no files.
 */
#include "config/access/glob.h"

namespace tovix::access {

bool text_glob_matches(std::string_view pattern, std::string_view text)
{
    // Iterative matching with one backtrack point per "*".
    size_t p = 0;
    size_t t = 0;
    size_t star = std::string_view::npos;
    size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest "*" takes one more character and matching restarts behind
            // it. For "a*bc" and "abbc", "c" fails against the second "b", so the star takes the
            // first "b" and "bc" then fits. Earlier stars need no retry, as the latest one can
            // absorb the difference.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match the empty run, so "a*" accepts "a".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool component_matches(std::string_view pattern, std::string_view component)
{
    return text_glob_matches(pattern, component);
}

namespace {

bool match_from(std::vector<std::string> const& pattern, size_t p, std::vector<std::string> const& path, size_t c)
{
    if (p == pattern.size())
        return c == path.size();
    if (pattern[p] == "**") {
        bool trailing = p + 1 == pattern.size();
        if (trailing)
            return c < path.size();
        for (size_t skip = c; skip <= path.size(); ++skip) {
            if (match_from(pattern, p + 1, path, skip))
                return true;
        }
        return false;
    }
    if (c == path.size() || !component_matches(pattern[p], path[c]))
        return false;
    return match_from(pattern, p + 1, path, c + 1);
}

}

bool path_glob_matches(std::vector<std::string> const& pattern, std::vector<std::string> const& path)
{
    return match_from(pattern, 0, path, 0);
}

bool path_glob_reaches_into(std::vector<std::string> const& pattern, std::vector<std::string> const& path)
{
    for (size_t i = 0; i < path.size(); ++i) {
        // The pattern ended above the path, so it names an ancestor and nothing beneath.
        if (i == pattern.size())
            return false;
        if (pattern[i] == "**")
            return true;
        if (!component_matches(pattern[i], path[i]))
            return false;
    }
    // The path is a prefix of what the pattern names.
    return true;
}

}
