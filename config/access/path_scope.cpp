/*
 * Decides whether a file path lies within a call's scopes, judging it in two forms: as written,
 * and with symbolic links resolved. Create expands the base directory variables and stores each
 * pattern in both forms; forms_of does the same for a path at the time of the check. A denial in
 * either form refuses, while permission needs a match in both, so a link inside an allowed folder
 * cannot lead outside the scopes. Paths that cannot be split or resolved are refused.
 */
#include "config/access/path_scope.h"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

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
    // "<=" admits start == size, where substr gives an empty part that is dropped. Thus "/" yields
    // an empty list, which stands for the root, and "/a/" yields the same as "/a".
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

// The path with its links resolved, as the kernel would follow them: a
// missing tail is kept as written, and a link whose target does not exist
// yet is still replaced by that target, so a file created through it is
// judged where it would land.
std::optional<Components> resolve_links(Components const& lexical)
{
    constexpr int max_links = 40; // the kernel's own limit before ELOOP
    // A stack with the next component at the back, so a link's target can be pushed on top and is
    // walked before the rest of the path.
    std::vector<std::string> pending(lexical.rbegin(), lexical.rend());
    Components out;
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.back());
        pending.pop_back();
        if (part.empty() || part == ".")
            continue;
        // ".." can come only from a link target, since split_path refuses it. The components in
        // out are already resolved, so dropping the last one gives the real parent; at the root it
        // has no effect.
        if (part == "..") {
            if (!out.empty())
                out.pop_back();
            continue;
        }
        out.push_back(std::move(part));
        std::string const current = join(out);
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0) {
            // A missing entry is kept as written and the walk goes on. Other errors, such as a
            // directory that may not be searched, leave the true location unknown, so the path is
            // refused.
            if (errno == ENOENT || errno == ENOTDIR)
                continue;
            return std::nullopt;
        }
        if (!S_ISLNK(status.st_mode))
            continue;
        // Also ends loops such as two links that point at each other.
        if (++links > max_links)
            return std::nullopt;
        std::error_code error;
        auto target = std::filesystem::read_symlink(current, error).string();
        if (error || target.empty() || target.find('\0') != std::string::npos)
            return std::nullopt;
        // The link's own name goes, so a relative target continues from the link's directory; an
        // absolute one starts again at the root.
        out.pop_back();
        if (target.front() == '/')
            out.clear();
        std::size_t end = target.size();
        // Pushes the target's parts from last to first so that they pop in reading order: "../x/y"
        // is pushed as "y", "x", "..". Empty parts from doubled slashes are skipped when popped.
        while (end > 0) {
            std::size_t const slash = target.rfind('/', end - 1);
            std::size_t const begin = slash == std::string::npos ? 0 : slash + 1;
            pending.push_back(target.substr(begin, end - begin));
            if (slash == std::string::npos)
                break;
            end = slash;
        }
    }
    return out;
}

// Null means an unknown name, an empty optional a known directory that is not set; create drops
// the pattern in both cases. The whole name must be equal, so "$APPDATA2" is unknown.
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
            // For a bare "$APPDATA", slash is npos and substr returns the whole text as the name.
            auto const* dir = variable(directories, rest.substr(0, slash));
            if (!dir || !*dir)
                return;
            auto lexical = split_path(**dir);
            if (!lexical || !is_literal(*lexical))
                return;
            // The base may itself lie behind a link. If /home points to /var/home, "/home/u/data"
            // is kept for the written form and "/var/home/u/data" for the resolved one.
            auto canonical = resolve_links(*lexical);
            if (!canonical || !is_literal(*canonical))
                return;
            base_lexical = *lexical;
            base_canonical = *canonical;
            // The remainder keeps its leading slash because split_path accepts absolute text only.
            rest = slash == std::string_view::npos ? std::string_view {} : rest.substr(slash);
        }
        Components tail;
        if (!rest.empty()) {
            // The tail may hold globs, so its links are not looked up; both forms get it
            // unchanged. A ".." in it drops the pattern.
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
    // Global and command scopes merge into the same two lists, so a denial from one also overrides
    // a permission from the other.
    add_record(scopes.global);
    for (auto const& record : scopes.commands)
        add_record(record);
    return scope;
}

std::optional<PathScope::Forms> PathScope::forms_of(std::string_view path)
{
    auto lexical = split_path(path);
    if (!lexical)
        return std::nullopt;
    auto canonical = resolve_links(*lexical);
    if (!canonical)
        return std::nullopt;
    return Forms { std::move(*lexical), std::move(*canonical) };
}

bool PathScope::denied(Forms const& forms) const
{
    for (auto const& pattern : m_deny) {
        // One form is enough, so a denied file stays denied when reached through a link from
        // elsewhere.
        if (path_glob_matches(pattern.lexical, forms.lexical) || path_glob_matches(pattern.canonical, forms.canonical))
            return true;
    }
    return false;
}

bool PathScope::allowed(Forms const& forms) const
{
    bool lexical_allowed = false;
    bool canonical_allowed = false;
    for (auto const& pattern : m_allow) {
        // The two forms may be satisfied by different patterns, so a link from one allowed folder
        // into another passes, while a link from there to an unlisted place fails on the resolved
        // form.
        lexical_allowed |= path_glob_matches(pattern.lexical, forms.lexical);
        canonical_allowed |= path_glob_matches(pattern.canonical, forms.canonical);
    }
    return lexical_allowed && canonical_allowed;
}

bool PathScope::allows(std::string_view path) const
{
    auto forms = forms_of(path);
    return forms && !denied(*forms) && allowed(*forms);
}

bool PathScope::allows_tree(std::string_view path) const
{
    // One resolution for every check: the folder may change meanwhile.
    auto forms = forms_of(path);
    if (!forms || denied(*forms) || !allowed(*forms))
        return false;
    for (auto const& pattern : m_deny) {
        if (path_glob_reaches_into(pattern.lexical, forms->lexical) || path_glob_reaches_into(pattern.canonical, forms->canonical))
            return false;
    }
    return true;
}

bool PathScope::denies(std::string_view path) const
{
    auto forms = forms_of(path);
    // Not the opposite of allows: a path that no pattern mentions gives false here, while one that
    // cannot be resolved counts as denied.
    return !forms || denied(*forms);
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
