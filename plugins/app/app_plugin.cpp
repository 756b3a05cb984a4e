/*
 * Answers the page's questions about the program by comparing the command name with fixed strings
 * and returning the matching AppInfo field or constant as JSON; other names get a
 * command-not-found error.
 */
#include "plugins/app/app_plugin.h"

namespace tovix::plugins {

CommandResult AppPlugin::handle(Call const& call)
{
    auto const& c = call.command;
    if (c == "version")
        return Answer(Json(m_info.version));
    if (c == "name")
        return Answer(Json(m_info.name));
    if (c == "identifier")
        return Answer(Json(m_info.identifier));
    if (c == "framework_version")
        return Answer(Json(m_info.framework_version));
    if (c == "bundle_type")
        return Answer(m_info.bundle_type ? Json(*m_info.bundle_type) : Json(nullptr));
    if (c == "supports_multiple_windows")
        return Answer(Json(false));
    return fail(command_not_found(c));
}

}
