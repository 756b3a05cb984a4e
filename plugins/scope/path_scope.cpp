/*
 * Decides whether a file path from the page may be used. A path is first turned into an absolute
 * normal form or refused, then compared with the deny and allow patterns of a scope. For the
 * comparison both sides are cut into components, the pattern's variable being replaced by its
 * resolved folder. What no allow pattern matches is refused. The desktop program's own pattern
 * lists are built at the end.
 */
#include "plugins/scope/path_scope.h"

#include <array>
#include <span>

namespace tovix::plugins {

namespace {

// One component of a pattern. The literal flag lets a folder whose real name holds "*" or "?"
// stand for itself only.
struct Component {
    std::string text;
    bool literal; // from the resolved base directory: no glob meaning
};

// Matches one component. On a mismatch the last "*" takes one more character and matching resumes
// behind it: for "a*c" and "abcc" the star first takes "b", then "bc".
bool component_matches(std::string_view glob, std::string_view text)
{
    // Iterative wildcard match with backtracking over the last "*".
    std::size_t g = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (g < glob.size() && (glob[g] == '?' || glob[g] == text[t])) {
            ++g;
            ++t;
        } else if (g < glob.size() && glob[g] == '*') {
            star = g++;
            resume = t;
        } else if (star != std::string_view::npos) {
            g = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // The text is used up; what is left of the glob may only be stars, which match nothing.
    while (g < glob.size() && glob[g] == '*')
        ++g;
    return g == glob.size();
}

bool components_match(std::span<Component const> pattern, std::span<std::string const> path)
{
    if (pattern.empty())
        return path.empty();
    auto const& head = pattern.front();
    if (!head.literal && head.text == "**") {
        // A trailing "**" needs at least one component: "$APPDATA/**" does not
        // name "$APPDATA" itself.
        std::size_t least = pattern.size() == 1 ? 1 : 0;
        for (std::size_t skip = least; skip <= path.size(); ++skip) {
            if (components_match(pattern.subspan(1), path.subspan(skip)))
                return true;
        }
        return false;
    }
    if (path.empty())
        return false;
    bool same = head.literal ? head.text == path.front() : component_matches(head.text, path.front());
    return same && components_match(pattern.subspan(1), path.subspan(1));
}

// Drops the root, empty parts and ".", so "/a//b/" and "a/b" both give "a", "b". Callers must
// therefore have made sure the path is absolute.
std::vector<std::string> split(std::filesystem::path const& path)
{
    std::vector<std::string> parts;
    for (auto const& part : path) {
        auto text = part.string();
        if (text.empty() || text == "/" || text == ".")
            continue;
        parts.push_back(std::move(text));
    }
    return parts;
}

// Looks at whole components, so a name such as "a..b" is not taken for a climb.
bool has_parent_component(std::filesystem::path const& path)
{
    for (auto const& part : path) {
        if (part == "..")
            return true;
    }
    return false;
}

}

Error forbidden_path(std::string_view path)
{
    return Error(Error::Code::PermissionDenied, "forbidden path: " + std::string(path));
}

Result<std::filesystem::path> resolve_page_path(std::string const& path, std::optional<BaseDirectory> base, PathResolver const& paths)
{
    // This must come before normalizing, which would fold "a/../b" into "b" and hide the climb.
    if (path.find('\0') != std::string::npos || has_parent_component(path))
        return fail(forbidden_path(path));
    std::filesystem::path joined;
    if (base) {
        // Joining an absolute path to a folder discards the folder, so the base would no longer
        // bound the result.
        if (std::filesystem::path(path).is_absolute())
            return fail(forbidden_path(path));
        auto folder = paths.resolve(*base);
        if (!folder)
            return fail(forbidden_path(path));
        joined = *folder / path;
    } else {
        joined = path;
    }
    // Checked again on the joined path, because the folder from the resolver could itself be
    // relative or hold "..". Without a base, this is what refuses relative paths.
    if (!joined.is_absolute() || has_parent_component(joined))
        return fail(forbidden_path(joined.string()));
    joined = joined.lexically_normal();
    // A trailing slash leaves an empty file name; dropping it makes "/a/b/" equal to "/a/b". The
    // root is left alone, having no parent to fall back to.
    if (joined.has_filename() == false && joined != joined.root_path())
        joined = joined.parent_path();
    return joined;
}

bool path_matches(std::filesystem::path const& path, std::string_view pattern, PathResolver const& paths)
{
    // Without a slash the whole pattern is the variable and matches only the folder itself.
    auto slash = pattern.find('/');
    auto variable = pattern.substr(0, slash);
    auto base = base_directory_from_variable(variable);
    if (!base)
        return false;
    auto folder = paths.resolve(*base);
    if (!folder || !folder->is_absolute())
        return false;

    std::vector<Component> components;
    for (auto& part : split(folder->lexically_normal()))
        components.push_back({ std::move(part), true });
    if (slash != std::string_view::npos) {
        for (auto& part : split(std::filesystem::path(std::string(pattern.substr(slash + 1)))))
            components.push_back({ std::move(part), false });
    }
    auto parts = split(path);
    return components_match(components, parts);
}

// A single matching deny entry settles the matter, whatever the allow list says. An empty scope
// refuses every path.
Result<void> judge_path(std::filesystem::path const& path, Scope const& scope, PathResolver const& paths)
{
    for (auto const& pattern : scope.deny) {
        if (path_matches(path, pattern, paths))
            return fail(forbidden_path(path.string()));
    }
    for (auto const& pattern : scope.allow) {
        if (path_matches(path, pattern, paths))
            return {};
    }
    return fail(forbidden_path(path.string()));
}

PluginScopes desktop_fs_scopes()
{
    PluginScopes scopes;
    auto& allow = scopes.global.allow;
    for (char const* folder : { "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG" }) {
        allow.push_back(folder);
        allow.push_back(std::string(folder) + "/**");
    }
    scopes.global.deny = {
        "$APPLOCALDATA/CacheStorage/**",
        "$APPLOCALDATA/cookies",
        "$APPLOCALDATA/hsts-storage.sqlite",
        "$APPLOCALDATA/serviceworkers/**",
        "$APPLOCALDATA/WebKitCache/**",
        "$APPLOCALDATA/databases/**",
        "$APPLOCALDATA/localstorage/**",
        "$APPLOCALDATA/mediakeys/**",
        "$APPLOCALDATA/storage/**",
        // The front-end updater's bundle store: the page must never write the
        // code it is served from.
        "$APPDATA/hotswap",
        "$APPDATA/hotswap/**",
    };

    // Added per command; PluginScopes::effective appends these entries to the global lists, so the
    // global denials still hold for them.
    Scope preferences { { "$APPDATA/preferences.json" }, {} };
    constexpr std::array reading { "read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch", "unwatch" };
    constexpr std::array writing { "mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write",
        "write_file", "write_text_file" };
    for (auto const* command : reading)
        scopes.commands[command].push_back(preferences);
    for (auto const* command : writing)
        scopes.commands[command].push_back(preferences);
    scopes.commands["exists"].push_back(preferences);
    // mkdir gets the export folder itself, while the three commands below get only what lies
    // beneath it.
    scopes.commands["mkdir"].push_back({ { "$DOWNLOAD/Tovix" }, {} });
    for (auto const* command : { "write_file", "open", "write" })
        scopes.commands[command].push_back({ { "$DOWNLOAD/Tovix/**" }, {} });
    return scopes;
}

}
