// libqvmedia: the web-process extension WebKit loads into each web process.
#include <gst/gst.h>
#include <webkit2/webkit-web-extension.h>

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension)
{
    (void)extension;
    // WebKit's media code in this process needs GStreamer initialised before
    // the page first touches it.
    gst_init(NULL, NULL);
}
