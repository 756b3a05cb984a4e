#include "plugins/geolocation/geolocation_plugin.h"

namespace tovix::plugins {

CommandResult GeolocationPlugin::handle(Call const& call)
{
    if (call.command == "check_permissions" || call.command == "request_permissions")
        return Answer(Json { { "location", m_state }, { "coarseLocation", m_state } });
    return fail(command_not_found(call.command));
}

}
