#pragma once

// The desktop's access table with the outside hosts the access tests use.

#include "config/access/desktop_access.h"

namespace tovix::access::test {

inline AccessTable const& test_access_table()
{
    static AccessTable const table = desktop_access_table({ "https://media.test", "https://accounts.music.test",
        "https://api.music.test", "https://maps.test", "https://images.test", "https://search.test",
        { "https://geo.test", "https://127.0.0.1:8443/_outside/ip" } });
    return table;
}

}
