#pragma once

// Allow and deny lists of patterns that bound what a plugin command may touch.
// A plugin has one global scope for all its commands; a grant may add command
// scopes for the commands it names. Deny entries always win over allow entries.

#include <map>
#include <string>
#include <vector>

namespace tovix::plugins {

struct Scope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

// The scopes of one plugin: its global scope and, per command, the scopes of
// the grants that name the command.
struct PluginScopes {
    Scope global;
    std::map<std::string, std::vector<Scope>, std::less<>> commands;

    // Global and command entries joined, for one command.
    Scope effective(std::string_view command) const;
};

}
