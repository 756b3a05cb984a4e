/*
 * Holds helpers shared by plugins: common errors, JSON text, and the scopes a call is granted.
 * granted_scopes fetches scopes only after the table allows the command for that window and
 * origin, and add_file_scopes uses it to add another plugin's scopes to a call.
 */
#include "plugins/core/plugin.h"

#include "framework/command_texts.h"

namespace tovix::plugins {

Error command_not_found(std::string_view command)
{
    return Error::not_found(framework::not_found_error(command));
}

access::CallScopes granted_scopes(access::AccessTable const& table, std::string_view plugin, std::string_view command,
    std::string_view window_label, access::CallOrigin const& origin)
{
    auto full = "plugin:" + std::string(plugin) + "|" + std::string(command);
    auto grants = table.check(full, window_label, window_label, origin);
    if (!grants)
        return {};
    return table.scopes(plugin, *grants);
}

void add_file_scopes(access::AccessTable const& table, FileScopes const& from, std::string_view window_label,
    access::CallOrigin const& origin, access::CallScopes& into)
{
    auto borrowed = granted_scopes(table, from.plugin, from.command, window_label, origin);
    // With no grant the borrowed scopes are empty, so the plugin's global denials are taken
    // directly and still apply; its allowed entries are not.
    if (borrowed.global.deny.empty()) {
        if (auto const* global = table.global_scope(from.plugin))
            borrowed.global.deny = global->deny;
    }
    auto append = [](std::vector<access::ScopeValue>& to, std::vector<access::ScopeValue> const& values) {
        to.insert(to.end(), values.begin(), values.end());
    };
    append(into.global.allow, borrowed.global.allow);
    append(into.global.deny, borrowed.global.deny);
    into.commands.insert(into.commands.end(), borrowed.commands.begin(), borrowed.commands.end());
}

Error scope_refusal(std::string text)
{
    return Error(Error::Code::PermissionDenied, std::move(text));
}

std::string to_json_text(Json const& value)
{
    // Invalid UTF-8 is replaced, where the default handler would throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}
