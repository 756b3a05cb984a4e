#pragma once

// The thread that runs GTK and WebKit. It is recorded when the web layer
// starts there (a web context is made), and work that must touch WebKit is
// checked against it: owning the default main context at some moment is no
// proof, since a worker may hold it whenever the main thread does not.

namespace tovix::webview {

// On the main thread, before any view or scheme exists.
void record_main_thread();
// False on every thread until the main thread is recorded.
bool is_main_thread();

}
