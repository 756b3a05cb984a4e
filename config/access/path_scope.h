#pragma once

// Judges the paths the page's file-system calls touch. Built per call from
// the scopes that applied to it and the base directories of this machine.
//
// A path is judged in both its lexical form and with the symbolic links of
// the links along it resolved (a dangling one by its target): it is refused when either form matches a deny
// pattern, and allowed only when both match an allow pattern. Paths that are
// relative, hold a ".." component or a NUL are refused outright.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/access/access_table.h"
#include "runtime/result.h"

namespace tovix::access {

// What the "$..." variables of path patterns stand for; absent ones match nothing.
struct BaseDirectories {
    std::optional<std::string> app_config;   // $APPCONFIG
    std::optional<std::string> app_data;     // $APPDATA
    std::optional<std::string> app_local_data; // $APPLOCALDATA
    std::optional<std::string> app_cache;    // $APPCACHE
    std::optional<std::string> app_log;      // $APPLOG
    std::optional<std::string> download;     // $DOWNLOAD
};

class PathScope {
public:
    // The global scope and the command scopes of the call, joined.
    static PathScope create(CallScopes const& scopes, BaseDirectories const& directories);

    // `path` is absolute: the call's path joined to the base directory it named.
    bool allows(std::string_view path) const;

    // allows(), and no deny pattern names anything beneath the path: for calls
    // that act on a whole tree (rename, recursive remove, copy), so that a
    // protected folder cannot be moved out from under its pattern.
    bool allows_tree(std::string_view path) const;

    // True when a deny pattern names the path (or it cannot be judged), for
    // files that other plugins open under names of their own.
    bool denies(std::string_view path) const;

    // The call's error when refused: "forbidden path: " and the path.
    [[nodiscard]] Result<void, std::string> check(std::string_view path) const;
    [[nodiscard]] Result<void, std::string> check_tree(std::string_view path) const;

    static std::string refusal_text(std::string_view path);

private:
    using Components = std::vector<std::string>;
    struct Pattern {
        Components lexical;   // base directory as given, then the glob
        Components canonical; // base directory with its links resolved
    };

    // The path as written and with its links resolved.
    struct Forms {
        Components lexical;
        Components canonical;
    };
    static std::optional<Forms> forms_of(std::string_view path);
    bool denied(Forms const&) const;
    bool allowed(Forms const&) const;

    std::vector<Pattern> m_allow;
    std::vector<Pattern> m_deny;
};

}
