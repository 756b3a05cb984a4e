/*
 * Ends the process when a required state object is missing, naming its type first.
 */
#include "framework/state_registry.h"

#include <cstdio>
#include <cstdlib>

namespace tovix::framework {

void StateRegistry::missing_state(char const* type_name)
{
    std::fprintf(stderr, "state not registered: %s\n", type_name);
    std::abort();
}

}
