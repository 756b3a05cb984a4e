#include "config/access/path_scope.h"

#include <filesystem>

#include "config/access/glob.h"

namespace tovix::access {

namespace {

using Components = std::vector<std::string>;

// Splits an absolute path into components, dropping empty and "." ones.
// Relative paths, ".." and NUL are refused.
std::optional<Components> split_path(std::string_view path)
{
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
        return std::nullopt;
    Components out;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        auto part = path.substr(start, end - start);
        if (part == "..")
            return std::nullopt;
        if (!part.empty() && part != ".")
            out.emplace_back(part);
        start = end + 1;
    }
    return out;
}

std::string join(Components const& components)
{
    std::string out;
    for (auto const& part : components)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

// The path with the links of its existing part resolved.
std::optional<Components> resolve_links(Components const& lexical)
{
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(join(lexical), error);
    if (error)
        return std::nullopt;
    return split_path(resolved.string());
}

std::optional<std::string> const* variable(BaseDirectories const& dirs, std::string_view name)
{
    if (name == "$APPCONFIG") return &dirs.app_config;
    if (name == "$APPDATA") return &dirs.app_data;
    if (name == "$APPLOCALDATA") return &dirs.app_local_data;
    if (name == "$APPCACHE") return &dirs.app_cache;
    if (name == "$APPLOG") return &dirs.app_log;
    if (name == "$DOWNLOAD") return &dirs.download;
    return nullptr;
}

// Glob characters in a base directory's own name must match literally; the
// only glob character is "*", so a base holding one cannot be used safely.
bool is_literal(Components const& components)
{
    for (auto const& part : components) {
        if (part.find('*') != std::string::npos)
            return false;
    }
    return true;
}

}

std::string PathScope::refusal_text(std::string_view path)
{
    return "forbidden path: " + std::string(path);
}

PathScope PathScope::create(CallScopes const& scopes, BaseDirectories const& directories)
{
    PathScope scope;
    auto add = [&](std::vector<Pattern>& into, ScopeValue const& value) {
        if (!value.is_object() || !value.contains("path") || !value["path"].is_string())
            return;
        std::string text = value["path"].get<std::string>();
        std::string_view rest = text;
        Components base_lexical;
        Components base_canonical;
        if (rest.starts_with("$")) {
            auto slash = rest.find('/');
            auto const* dir = variable(directories, rest.substr(0, slash));
            if (!dir || !*dir)
                return;
            auto lexical = split_path(**dir);
            if (!lexical || !is_literal(*lexical))
                return;
            auto canonical = resolve_links(*lexical);
            if (!canonical || !is_literal(*canonical))
                return;
            base_lexical = *lexical;
            base_canonical = *canonical;
            rest = slash == std::string_view::npos ? std::string_view {} : rest.substr(slash);
        }
        Components tail;
        if (!rest.empty()) {
            auto parsed = split_path(rest);
            if (!parsed)
                return;
            tail = *parsed;
        }
        Pattern pattern { base_lexical, base_canonical };
        pattern.lexical.insert(pattern.lexical.end(), tail.begin(), tail.end());
        pattern.canonical.insert(pattern.canonical.end(), tail.begin(), tail.end());
        into.push_back(std::move(pattern));
    };
    auto add_record = [&](ScopeRecord const& record) {
        for (auto const& value : record.allow)
            add(scope.m_allow, value);
        for (auto const& value : record.deny)
            add(scope.m_deny, value);
    };
    add_record(scopes.global);
    for (auto const& record : scopes.commands)
        add_record(record);
    return scope;
}

bool PathScope::allows(std::string_view path) const
{
    auto lexical = split_path(path);
    if (!lexical)
        return false;
    auto canonical = resolve_links(*lexical);
    if (!canonical)
        return false;
    for (auto const& pattern : m_deny) {
        if (path_glob_matches(pattern.lexical, *lexical) || path_glob_matches(pattern.canonical, *canonical))
            return false;
    }
    bool lexical_allowed = false;
    bool canonical_allowed = false;
    for (auto const& pattern : m_allow) {
        lexical_allowed |= path_glob_matches(pattern.lexical, *lexical);
        canonical_allowed |= path_glob_matches(pattern.canonical, *canonical);
    }
    return lexical_allowed && canonical_allowed;
}

bool PathScope::allows_tree(std::string_view path) const
{
    if (!allows(path))
        return false;
    auto lexical = split_path(path);
    auto canonical = resolve_links(*lexical);
    for (auto const& pattern : m_deny) {
        if (path_glob_reaches_into(pattern.lexical, *lexical) || path_glob_reaches_into(pattern.canonical, *canonical))
            return false;
    }
    return true;
}

Result<void, std::string> PathScope::check(std::string_view path) const
{
    if (!allows(path))
        return std::unexpected(refusal_text(path));
    return {};
}

Result<void, std::string> PathScope::check_tree(std::string_view path) const
{
    if (!allows_tree(path))
        return std::unexpected(refusal_text(path));
    return {};
}

}
