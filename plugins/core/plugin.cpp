#include "plugins/core/plugin.h"

namespace tovix::plugins {

Error command_not_found(std::string_view command)
{
    return Error::not_found("Command " + std::string(command) + " not found");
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

Error scope_refusal(std::string text)
{
    return Error(Error::Code::PermissionDenied, std::move(text));
}

std::string to_json_text(Json const& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}
