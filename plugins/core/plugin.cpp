#include "plugins/core/plugin.h"

namespace tovix::plugins {

Error command_not_found(std::string_view command)
{
    return Error::not_found("Command " + std::string(command) + " not found");
}

std::string to_json_text(Json const& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}
