#pragma once

// The one order in which the page's API locale reaches clients.

#include <mutex>

namespace tovix::session {

// The page's set_api_locale holds it while it stores the pair and applies it
// to the installed client; a starting client holds it from reading the pair
// until it is installed. Whichever comes second sees what the first did, so
// the latest pair always wins.
inline std::mutex& api_locale_order()
{
    static std::mutex order;
    return order;
}

}
