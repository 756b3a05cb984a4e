/*
 * Turns capabilities into lookup tables and answers from them whether a call may run and with
 * which scopes. resolve flattens each permission into grant entries under the full command name
 * and keeps the scopes apart, under numbers that the entries refer to. check picks the entries
 * that fit a call's window, webview and origin, and scopes then turns those entries into the
 * records the call has to respect. The entries are handed out as pointers into the table, so the
 * table must outlive their use.
 */
#include "config/access/access_table.h"

#include <fmt/format.h>

#include "config/access/glob.h"

namespace tovix::access {

namespace {

// An empty pattern list matches no label.
bool any_matches(std::vector<std::string> const& patterns, std::string_view label)
{
    for (auto const& pattern : patterns) {
        if (text_glob_matches(pattern, label))
            return true;
    }
    return false;
}

// An entry without a URL pattern serves local calls only, and one with a pattern serves remote
// calls only, so neither kind of grant leaks into the other.
bool context_matches(GrantEntry const& entry, CallOrigin const& origin)
{
    if (!entry.remote_url_pattern)
        return origin.kind == CallOrigin::Kind::Local;
    return origin.kind == CallOrigin::Kind::Remote && text_glob_matches(*entry.remote_url_pattern, origin.url);
}

}

std::string AccessTable::refusal_text(std::string_view command)
{
    return fmt::format("Command {} not allowed by ACL", command);
}

AccessTable AccessTable::resolve(std::vector<Capability> const& capabilities)
{
    AccessTable table;
    uint64_t next_scope = 1;
    for (auto const& capability : capabilities) {
        auto const& target = capability.target;
        for (auto const& permission : capability.permissions) {
            // A permission that names no commands only adds to its plugin's global scope. The
            // capability's windows and URLs play no part here.
            if (permission.allow_commands.empty() && permission.deny_commands.empty()) {
                auto& global = table.m_global_scopes[permission.plugin];
                global.allow.insert(global.allow.end(), permission.scope.allow.begin(), permission.scope.allow.end());
                global.deny.insert(global.deny.end(), permission.scope.deny.begin(), permission.scope.deny.end());
                continue;
            }
            // One number is shared by all entries of this permission. An empty scope gets none,
            // which scopes later skips.
            std::optional<uint64_t> scope;
            if (!permission.scope.empty()) {
                scope = next_scope++;
                table.m_command_scopes[*scope] = permission.scope;
            }
            // A target that is local and lists two URLs yields three entries under one key such as
            // "plugin:store|get". With neither, the key exists with an empty list:
            // allowed_commands names it, but check refuses it.
            auto grant = [&](auto& map, std::string const& command) {
                auto& entries = map[fmt::format("plugin:{}|{}", permission.plugin, command)];
                if (target.local)
                    entries.push_back({ scope, target.window_patterns, target.webview_patterns, std::nullopt });
                for (auto const& url : target.remote_url_patterns)
                    entries.push_back({ scope, target.window_patterns, target.webview_patterns, url });
            };
            for (auto const& command : permission.allow_commands)
                grant(table.m_allowed, command);
            for (auto const& command : permission.deny_commands)
                grant(table.m_denied, command);
        }
    }
    return table;
}

Result<std::vector<GrantEntry const*>, std::string> AccessTable::check(std::string_view command,
    std::string_view window_label, std::string_view webview_label, CallOrigin const& origin) const
{
    // A local call without the prefix passes with no grants. The same call from a remote page goes
    // on to the lookup and is refused, as every key built by resolve starts with "plugin:".
    bool plugin_command = command.starts_with("plugin:");
    if (!plugin_command && origin.kind == CallOrigin::Kind::Local)
        return std::vector<GrantEntry const*> {};

    // Denials come first and override any grant. Only the origin is compared, not the labels, so a
    // denial holds in every window.
    if (auto denied = m_denied.find(command); denied != m_denied.end()) {
        for (auto const& entry : denied->second) {
            if (context_matches(entry, origin))
                return std::unexpected(refusal_text(command));
        }
    }
    std::vector<GrantEntry const*> selected;
    if (auto allowed = m_allowed.find(command); allowed != m_allowed.end()) {
        for (auto const& entry : allowed->second) {
            // One matching label is enough, either the window's or the webview's.
            bool target = any_matches(entry.window_patterns, window_label) || any_matches(entry.webview_patterns, webview_label);
            if (target && context_matches(entry, origin))
                selected.push_back(&entry);
        }
    }
    if (selected.empty())
        return std::unexpected(refusal_text(command));
    return selected;
}

// Expects the entries that check returned. Two URL patterns of one permission can both match a
// call, and its record then appears twice in commands.
CallScopes AccessTable::scopes(std::string_view plugin, std::span<GrantEntry const* const> grants) const
{
    CallScopes out;
    if (auto const* global = global_scope(plugin))
        out.global = *global;
    for (auto const* grant : grants) {
        if (!grant->scope)
            continue;
        if (auto const* record = command_scope(*grant->scope))
            out.commands.push_back(*record);
    }
    return out;
}

// Lists the names that have been granted somewhere, including those that are also denied.
std::vector<std::string> AccessTable::allowed_commands() const
{
    std::vector<std::string> out;
    for (auto const& [name, entries] : m_allowed)
        out.push_back(name);
    return out;
}

ScopeRecord const* AccessTable::global_scope(std::string_view plugin) const
{
    auto found = m_global_scopes.find(plugin);
    return found == m_global_scopes.end() ? nullptr : &found->second;
}

ScopeRecord const* AccessTable::command_scope(uint64_t number) const
{
    auto found = m_command_scopes.find(number);
    return found == m_command_scopes.end() ? nullptr : &found->second;
}

}
