#pragma once

// The answer every command path gives for a name it does not serve: the
// bridge, the page plugins, the program's own plugins and its command
// dispatcher. Header only, so that code built without the framework (the
// page plugins) answers with the same text.

#include <string>
#include <string_view>

namespace tovix::framework {

// "Command <command> not found". An application command is named as the page
// sent it; a plugin command by the part after "plugin:NAME|".
inline std::string not_found_error(std::string_view command)
{
    return "Command " + std::string(command) + " not found";
}

}
