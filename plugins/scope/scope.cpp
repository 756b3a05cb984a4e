/*
 * Joins, for one command, a copy of the global scope with the scopes granted to that command;
 * without a grant the global scope stands alone.
 */
#include "plugins/scope/scope.h"

namespace tovix::plugins {

Scope PluginScopes::effective(std::string_view command) const
{
    Scope joined = global;
    if (auto it = commands.find(command); it != commands.end()) {
        for (auto const& scope : it->second) {
            joined.allow.insert(joined.allow.end(), scope.allow.begin(), scope.allow.end());
            joined.deny.insert(joined.deny.end(), scope.deny.begin(), scope.deny.end());
        }
    }
    return joined;
}

}
