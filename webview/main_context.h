#pragma once

#include <cstdio>
#include <cstdlib>
#include <glib.h>

namespace tovix::webview {

// Held while an asynchronous WebKit call starts: the calling thread must own
// (or be able to acquire) its default main context, where WebKit finishes the
// call. Anything else stops the program.
class MainContextClaim {
public:
    MainContextClaim()
        : m_context(g_main_context_ref_thread_default())
    {
        if (g_main_context_is_owner(m_context))
            return;
        if (!g_main_context_acquire(m_context)) {
            std::fprintf(stderr, "Async operations only allowed if the thread is owning the MainContext\n");
            std::abort();
        }
        m_acquired = true;
    }
    ~MainContextClaim()
    {
        if (m_acquired)
            g_main_context_release(m_context);
        g_main_context_unref(m_context);
    }
    MainContextClaim(MainContextClaim const&) = delete;
    MainContextClaim& operator=(MainContextClaim const&) = delete;

private:
    GMainContext* m_context;
    bool m_acquired { false };
};

}
