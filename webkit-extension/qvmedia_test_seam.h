#pragma once

// The seam through which the element's tests stand in for WebKit: a build of
// qvmedia.c with QVMEDIA_TEST_SEAM hands each "qvmedia-open" message, on the
// default main context's thread, to the test's fake main program instead of
// sending it to the program.

#include <webkit2/webkit-web-extension.h>

#ifdef __cplusplus
extern "C" {
#endif

// Supplied by the test: receives the message (borrowed) on the thread that
// runs the default main context.
void qv_media_test_deliver(WebKitUserMessage* message);

// What webkit_web_extension_initialize does, without an extension object:
// initialises GStreamer and registers "qvmediasrc".
void qv_media_test_register(void);

#ifdef __cplusplus
}
#endif
