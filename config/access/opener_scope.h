#pragma once

// Judges the addresses the opener hands to other programs against
// whole-address globs ("https://*", "mailto:*").

#include <string>
#include <string_view>
#include <vector>

#include "config/access/access_table.h"
#include "runtime/result.h"

namespace tovix::access {

class OpenerScope {
public:
    static OpenerScope create(CallScopes const& scopes);

    bool allows(std::string_view address) const;
    // "Not allowed to open url " and the address.
    [[nodiscard]] Result<void, std::string> check(std::string_view address) const;

private:
    std::vector<std::string> m_allow;
    std::vector<std::string> m_deny;
};

}
