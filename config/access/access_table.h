#pragma once

// The command access table: which plugin commands the page may call, from
// which window, and with which scopes. Built once at start-up from the
// program's permission grants and read-only afterwards, so it may be read
// from any thread without locking.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace tovix::access {

// A scope value is a tagged value; every one here is a single-key map such
// as {"path": "$APPDATA/**"} or {"url": "https://host/*"}.
using ScopeValue = nlohmann::json;

struct ScopeRecord {
    std::vector<ScopeValue> allow;
    std::vector<ScopeValue> deny;

    bool empty() const { return allow.empty() && deny.empty(); }
};

// Where a call comes from: the program's own front end, or an outside page.
struct CallOrigin {
    enum class Kind {
        Local,
        Remote,
    };
    Kind kind { Kind::Local };
    std::string url; // the page's URL when remote

    static CallOrigin local() { return {}; }
    static CallOrigin remote(std::string url) { return { Kind::Remote, std::move(url) }; }
};

struct GrantEntry {
    std::optional<uint64_t> scope; // a command scope number
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    // Absent: the local context. Otherwise a remote context with this URL pattern.
    std::optional<std::string> remote_url_pattern;
};

// One permission reached while resolving the capabilities, with its scope
// already merged (the entry's extra lists first, then the permission's own).
struct ResolvedPermission {
    std::string plugin; // "fs", "window" (core plugins without their prefix)
    std::vector<std::string> allow_commands;
    std::vector<std::string> deny_commands;
    ScopeRecord scope;
};

// The capability a run of permissions came from: where its grants apply.
struct CapabilityTarget {
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    bool local { true };
    std::vector<std::string> remote_url_patterns;
};

// What a call gets to see of the scopes: its plugin's global scope and the
// command scopes of the grants that let it through.
struct CallScopes {
    ScopeRecord global;
    std::vector<ScopeRecord> commands;
};

class AccessTable {
public:
    struct Capability {
        CapabilityTarget target;
        std::vector<ResolvedPermission> permissions;
    };

    // Applies the permissions in order: one that names no command adds its
    // scope to its plugin's global scope; any other stores its scope (if it
    // has one) as the next numbered command scope and grants its commands.
    static AccessTable resolve(std::vector<Capability> const& capabilities);

    // Decides a call. A "plugin:" name is always looked up; an application
    // command only when the call is remote (no application command is in the
    // table). The error is the text the page receives.
    [[nodiscard]] Result<std::vector<GrantEntry const*>, std::string> check(std::string_view command,
        std::string_view window_label, std::string_view webview_label, CallOrigin const& origin) const;

    CallScopes scopes(std::string_view plugin, std::span<GrantEntry const* const> grants) const;

    std::vector<std::string> allowed_commands() const;
    ScopeRecord const* global_scope(std::string_view plugin) const;
    ScopeRecord const* command_scope(uint64_t number) const;

    static std::string refusal_text(std::string_view command);

private:
    std::map<std::string, std::vector<GrantEntry>, std::less<>> m_allowed;
    std::map<std::string, std::vector<GrantEntry>, std::less<>> m_denied;
    std::map<uint64_t, ScopeRecord> m_command_scopes;
    std::map<std::string, ScopeRecord, std::less<>> m_global_scopes;
};

}
