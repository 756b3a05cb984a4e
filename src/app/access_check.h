#pragma once

// The bridge's access check for plugin commands, decided by the program's
// access table.

#include "config/access/desktop_access.h"
#include "framework/app.h"

#include <memory>

namespace tovix::app {

// The access table's outside hosts from the settings of this build.
access::ScopeHosts built_in_scope_hosts();

// Each window holds one web view of the same label, so the view's label is
// also the window's.
framework::AccessCheck make_access_check(std::shared_ptr<access::AccessTable const> table);

}
