// libqvmedia: the web-process extension WebKit loads into each web process.
// It adds the GStreamer source "qvmediasrc", which reads qvmedia: URIs from
// the main program: every open at a byte offset sends the program the user
// message "qvmedia-open" with (URI, offset) and one end of a fresh socket
// pair, then reads a 16-byte header (status, total; host byte order) and the
// bytes from the other end.
//
// Threads: GStreamer's streaming thread (create), the short-lived thread
// "qvmedia-start" (the first open), the web process's main thread (sending
// messages) and whichever threads change state or properties. The element's
// mutex guards uri, stream, cancellable, position and size, and is held only
// for pointer swaps, never across blocking I/O.
#include <errno.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gio/gunixinputstream.h>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#ifdef QVMEDIA_TEST_SEAM
#include "qvmedia_test_seam.h"
#endif

// Where posted errors say they come from.
#define QV_MEDIA_SOURCE_FILE "webkit-extension/qvmedia"

// Forward jumps up to this many bytes are read through on the open
// connection instead of asking the program for a new one.
#define QV_MEDIA_SKIP_LIMIT 524288

// Tries per block, the first one possibly on the connection already open.
#define QV_MEDIA_ATTEMPTS 3

#define QV_MEDIA_HEADER_BYTES 16
#define QV_MEDIA_STATUS_NOT_SATISFIABLE 416

enum {
    PROP_0,
    PROP_LOCATION,
};

typedef struct _QvMediaSrc {
    GstBaseSrc parent;
    GMutex lock;
    gchar* uri;
    GInputStream* stream;
    GCancellable* cancellable;
    guint64 position;
    guint64 size;
} QvMediaSrc;

typedef struct _QvMediaSrcClass {
    GstBaseSrcClass parent_class;
} QvMediaSrcClass;

G_MODULE_EXPORT GType qv_media_src_get_type(void);

#define QV_MEDIA_SRC(obj) ((QvMediaSrc*)(obj))

// Messages are sent through the extension, held for the life of the process.
static WebKitWebExtension* s_extension;
static gpointer s_parent_class;

static gchar const* const s_protocols[] = { "qvmedia", NULL };

static GstStaticPadTemplate s_src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// The outcome of one open: a flow result, and for a refusal the status the
// program answered (0 otherwise), so the caller can tell the end of a
// resource of unknown length from a failure.
typedef struct {
    GstFlowReturn flow;
    guint64 refused_status;
} QvOpenResult;

static void post_resource_error(QvMediaSrc* self, GstResourceError code, gchar* debug, gchar const* function, gint line)
{
    // No text of our own: GStreamer supplies its standard text for the code.
    gst_element_message_full(GST_ELEMENT(self), GST_MESSAGE_ERROR, GST_RESOURCE_ERROR, code, NULL, debug,
        QV_MEDIA_SOURCE_FILE, function, line);
}

static void fail_with_status(QvMediaSrc* self, guint64 status)
{
    GstResourceError code = GST_RESOURCE_ERROR_READ;
    if (status == 404 || status == 410)
        code = GST_RESOURCE_ERROR_NOT_FOUND;
    else if (status == 401 || status == 403)
        code = GST_RESOURCE_ERROR_NOT_AUTHORIZED;
    post_resource_error(self, code, g_strdup_printf("HTTP %" G_GUINT64_FORMAT, status), "fail_with_status", __LINE__);
}

static gboolean send_on_main_thread(gpointer data)
{
    WebKitUserMessage* message = WEBKIT_USER_MESSAGE(data);
#ifdef QVMEDIA_TEST_SEAM
    qv_media_test_deliver(message);
#else
    // No reply is ever sent back: the answer comes over the socket.
    webkit_web_extension_send_message_to_context(s_extension, message, NULL, NULL, NULL);
#endif
    g_object_unref(message);
    return G_SOURCE_REMOVE;
}

// WebKit's API may only be used on the web process's main thread. An idle
// source always runs there; g_main_context_invoke would instead run the send
// right here whenever this thread can acquire the default context.
static void queue_send(WebKitUserMessage* message)
{
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, send_on_main_thread, g_object_ref_sink(message), NULL);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

static void release_stream_locked(QvMediaSrc* self)
{
    g_clear_object(&self->stream);
}

// Reads until `length` bytes are in or the stream ends, fails or is
// cancelled. Answers the bytes read; sets `error` only for a failure.
static gsize read_all(GInputStream* stream, guint8* data, gsize length, GCancellable* cancellable, GError** error)
{
    gsize done = 0;
    while (done < length) {
        gssize n = g_input_stream_read(stream, data + done, length - done, cancellable, error);
        if (n <= 0)
            break;
        done += (gsize)n;
    }
    return done;
}

static QvOpenResult open_at(QvMediaSrc* self, guint64 offset)
{
    QvOpenResult result = { GST_FLOW_ERROR, 0 };

    // 1. Drop the old connection (its writer in the program stops at its next
    // write) and take what the blocking steps need.
    g_mutex_lock(&self->lock);
    release_stream_locked(self);
    GCancellable* cancellable = g_object_ref(self->cancellable);
    gchar* uri = g_strdup(self->uri ? self->uri : "");
    g_mutex_unlock(&self->lock);

    // 2-3. A fresh socket pair; the far end travels only inside the message.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        post_resource_error(self, GST_RESOURCE_ERROR_OPEN_READ, g_strdup("socketpair failed"), "open_at", __LINE__);
        goto done;
    }
    GUnixFDList* list = g_unix_fd_list_new();
    gint appended = g_unix_fd_list_append(list, fds[1], NULL);
    close(fds[1]);
    if (appended < 0) {
        g_object_unref(list);
        close(fds[0]);
        post_resource_error(self, GST_RESOURCE_ERROR_OPEN_READ, g_strdup("socketpair failed"), "open_at", __LINE__);
        goto done;
    }

    // 4. The message holds the list; the main thread sends it.
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list("qvmedia-open", g_variant_new("(st)", uri, offset), list);
    g_object_unref(list);
    queue_send(message);

    // 5-7. The header, with the referenced cancellable.
    GInputStream* stream = g_unix_input_stream_new(fds[0], TRUE);
    guint8 header[QV_MEDIA_HEADER_BYTES];
    GError* error = NULL;
    gsize got = read_all(stream, header, sizeof header, cancellable, &error);
    g_clear_error(&error);
    if (got < sizeof header) {
        g_object_unref(stream);
        if (g_cancellable_is_cancelled(cancellable)) {
            result.flow = GST_FLOW_FLUSHING;
        } else {
            post_resource_error(self, GST_RESOURCE_ERROR_OPEN_READ,
                g_strdup_printf("no answer for offset %" G_GUINT64_FORMAT, offset), "open_at", __LINE__);
        }
        goto done;
    }

    // 8. Status and total, host byte order.
    guint64 status;
    guint64 total;
    memcpy(&status, header, sizeof status);
    memcpy(&total, header + sizeof status, sizeof total);
    if (status != 200 && status != 206) {
        g_object_unref(stream);
        result.refused_status = status;
        goto done;
    }

    // 9. Install, unless a flush came while the answer was on its way.
    g_mutex_lock(&self->lock);
    if (g_cancellable_is_cancelled(cancellable)) {
        g_mutex_unlock(&self->lock);
        g_object_unref(stream);
        result.flow = GST_FLOW_FLUSHING;
        goto done;
    }
    self->stream = stream;
    self->position = offset;
    // 0 means the program does not know the length (for instance a reply
    // after an upstream failure): keep the size learnt from an earlier open.
    if (total != 0)
        self->size = total;
    g_mutex_unlock(&self->lock);
    result.flow = GST_FLOW_OK;

done:
    g_object_unref(cancellable);
    g_free(uri);
    return result;
}

// open_at for callers that treat every refusal as an error.
static GstFlowReturn open_or_fail(QvMediaSrc* self, guint64 offset)
{
    QvOpenResult opened = open_at(self, offset);
    if (opened.refused_status != 0)
        fail_with_status(self, opened.refused_status);
    return opened.flow;
}

static gpointer open_first_bytes(gpointer data)
{
    QvMediaSrc* self = QV_MEDIA_SRC(data);
    gst_base_src_start_complete(GST_BASE_SRC(self), open_or_fail(self, 0));
    gst_object_unref(self);
    return NULL;
}

static gboolean qv_media_src_start(GstBaseSrc* base)
{
    QvMediaSrc* self = QV_MEDIA_SRC(base);
    g_mutex_lock(&self->lock);
    gboolean has_uri = self->uri != NULL;
    if (has_uri) {
        self->position = 0;
        self->size = 0;
    }
    g_mutex_unlock(&self->lock);
    if (!has_uri)
        return FALSE;

    // The first open waits for the main thread to send the message, so it
    // must not run on the thread that asked for the state change.
    GThread* thread = g_thread_try_new("qvmedia-start", open_first_bytes, gst_object_ref(self), NULL);
    if (!thread) {
        gst_object_unref(self);
        return FALSE;
    }
    g_thread_unref(thread);
    return TRUE;
}

static gboolean qv_media_src_stop(GstBaseSrc* base)
{
    QvMediaSrc* self = QV_MEDIA_SRC(base);
    g_mutex_lock(&self->lock);
    release_stream_locked(self);
    g_mutex_unlock(&self->lock);
    return TRUE;
}

static gboolean qv_media_src_unlock(GstBaseSrc* base)
{
    QvMediaSrc* self = QV_MEDIA_SRC(base);
    g_mutex_lock(&self->lock);
    g_cancellable_cancel(self->cancellable);
    g_mutex_unlock(&self->lock);
    return TRUE;
}

static gboolean qv_media_src_unlock_stop(GstBaseSrc* base)
{
    QvMediaSrc* self = QV_MEDIA_SRC(base);
    g_mutex_lock(&self->lock);
    g_object_unref(self->cancellable);
    self->cancellable = g_cancellable_new();
    release_stream_locked(self);
    g_mutex_unlock(&self->lock);
    return TRUE;
}

static gboolean qv_media_src_get_size(GstBaseSrc* base, guint64* size)
{
    QvMediaSrc* self = QV_MEDIA_SRC(base);
    g_mutex_lock(&self->lock);
    guint64 known = self->size;
    g_mutex_unlock(&self->lock);
    if (known == 0)
        return FALSE;
    *size = known;
    return TRUE;
}

static gboolean qv_media_src_is_seekable(GstBaseSrc* base)
{
    (void)base;
    return TRUE;
}

static gboolean qv_media_src_query(GstBaseSrc* base, GstQuery* query)
{
    if (GST_QUERY_TYPE(query) == GST_QUERY_SCHEDULING) {
        // Seekable but sequential, push only: downstream reads in order and
        // seeks rarely, since every jump costs a new connection.
        gst_query_set_scheduling(query, GST_SCHEDULING_FLAG_SEEKABLE | GST_SCHEDULING_FLAG_SEQUENTIAL, 1, -1, 0);
        gst_query_add_scheduling_mode(query, GST_PAD_MODE_PUSH);
        return TRUE;
    }
    return GST_BASE_SRC_CLASS(s_parent_class)->query(base, query);
}

// The streaming thread's view of the connection. Only this thread opens
// connections once streaming runs; the others only cancel or drop them.
static GInputStream* current_stream(QvMediaSrc* self, guint64* position, guint64* size, GCancellable** cancellable)
{
    g_mutex_lock(&self->lock);
    GInputStream* stream = self->stream ? g_object_ref(self->stream) : NULL;
    *position = self->position;
    *size = self->size;
    if (cancellable)
        *cancellable = g_object_ref(self->cancellable);
    g_mutex_unlock(&self->lock);
    return stream;
}

static void skip_forward(QvMediaSrc* self, guint64 offset)
{
    guint64 position;
    guint64 size;
    GCancellable* cancellable;
    GInputStream* stream = current_stream(self, &position, &size, &cancellable);
    if (stream && position < offset && offset - position <= QV_MEDIA_SKIP_LIMIT) {
        while (position < offset) {
            gssize n = g_input_stream_skip(stream, offset - position, cancellable, NULL);
            if (n <= 0)
                break;
            position += (guint64)n;
        }
        g_mutex_lock(&self->lock);
        if (self->stream == stream)
            self->position = position;
        g_mutex_unlock(&self->lock);
    }
    g_clear_object(&stream);
    g_object_unref(cancellable);
}

static void drop_stream(QvMediaSrc* self, GInputStream* stream)
{
    g_mutex_lock(&self->lock);
    if (self->stream == stream)
        release_stream_locked(self);
    g_mutex_unlock(&self->lock);
}

static GstFlowReturn qv_media_src_create(GstBaseSrc* base, guint64 offset, guint length, GstBuffer** out)
{
    QvMediaSrc* self = QV_MEDIA_SRC(base);
    guint64 position;
    guint64 size;
    GInputStream* stream = current_stream(self, &position, &size, NULL);
    g_clear_object(&stream);

    if (size != 0) {
        if (offset >= size)
            return GST_FLOW_EOS;
        if (offset + length > size)
            length = (guint)(size - offset);
    }
    skip_forward(self, offset);

    GstBuffer* buffer = gst_buffer_new_allocate(NULL, length, NULL);
    if (!buffer)
        return GST_FLOW_ERROR;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }

    GstFlowReturn flow = GST_FLOW_OK;
    for (int attempt = 0; attempt < QV_MEDIA_ATTEMPTS; ++attempt) {
        GCancellable* cancellable;
        stream = current_stream(self, &position, &size, &cancellable);
        if (!stream || position != offset) {
            g_clear_object(&stream);
            g_object_unref(cancellable);
            QvOpenResult opened = open_at(self, offset);
            if (opened.refused_status == QV_MEDIA_STATUS_NOT_SATISFIABLE && size == 0 && offset == position) {
                // The program knows the resource ends here, though we never
                // learnt its length: the end of the data.
                flow = GST_FLOW_EOS;
                goto failed;
            }
            if (opened.refused_status != 0)
                fail_with_status(self, opened.refused_status);
            if (opened.flow != GST_FLOW_OK) {
                flow = opened.flow;
                goto failed;
            }
            stream = current_stream(self, &position, &size, &cancellable);
            if (!stream) {
                // Dropped by a flush right after it was installed.
                g_object_unref(cancellable);
                flow = GST_FLOW_FLUSHING;
                goto failed;
            }
        }

        GError* error = NULL;
        gsize got = read_all(stream, map.data, length, cancellable, &error);
        gboolean cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        // Any other read failure ends the block like the end of the data.
        g_clear_error(&error);
        g_object_unref(cancellable);
        if (cancelled) {
            g_object_unref(stream);
            flow = GST_FLOW_FLUSHING;
            goto failed;
        }
        if (got > 0) {
            g_mutex_lock(&self->lock);
            if (self->stream == stream)
                self->position = offset + got;
            g_mutex_unlock(&self->lock);
            g_object_unref(stream);
            gst_buffer_unmap(buffer, &map);
            gst_buffer_set_size(buffer, (gssize)got);
            GST_BUFFER_OFFSET(buffer) = offset;
            GST_BUFFER_OFFSET_END(buffer) = offset + got;
            *out = buffer;
            return GST_FLOW_OK;
        }
        // Nothing came: the next attempt asks for a new connection here.
        drop_stream(self, stream);
        g_object_unref(stream);
    }

    if (size == 0) {
        // A resource of unknown length simply ends where the data does.
        flow = GST_FLOW_EOS;
    } else {
        post_resource_error(self, GST_RESOURCE_ERROR_READ,
            g_strdup_printf("stream ended at %" G_GUINT64_FORMAT " of %" G_GUINT64_FORMAT, offset, size),
            "qv_media_src_create", __LINE__);
        flow = GST_FLOW_ERROR;
    }

failed:
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    return flow;
}

static gboolean qv_media_src_uri_set_uri(GstURIHandler* handler, gchar const* uri, GError** error)
{
    (void)error;
    QvMediaSrc* self = QV_MEDIA_SRC(handler);
    gchar* copy = g_strdup(uri);
    g_mutex_lock(&self->lock);
    gchar* old = self->uri;
    self->uri = copy;
    g_mutex_unlock(&self->lock);
    g_free(old);
    return TRUE;
}

static gchar* qv_media_src_uri_get_uri(GstURIHandler* handler)
{
    QvMediaSrc* self = QV_MEDIA_SRC(handler);
    g_mutex_lock(&self->lock);
    gchar* copy = g_strdup(self->uri);
    g_mutex_unlock(&self->lock);
    return copy;
}

static GstURIType qv_media_src_uri_get_type(GType type)
{
    (void)type;
    return GST_URI_SRC;
}

static gchar const* const* qv_media_src_uri_get_protocols(GType type)
{
    (void)type;
    return s_protocols;
}

static void qv_media_src_uri_handler_init(gpointer iface, gpointer data)
{
    (void)data;
    GstURIHandlerInterface* handler = (GstURIHandlerInterface*)iface;
    handler->get_type = qv_media_src_uri_get_type;
    handler->get_protocols = qv_media_src_uri_get_protocols;
    handler->set_uri = qv_media_src_uri_set_uri;
    handler->get_uri = qv_media_src_uri_get_uri;
}

static void qv_media_src_set_property(GObject* object, guint id, GValue const* value, GParamSpec* spec)
{
    if (id != PROP_LOCATION) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        return;
    }
    gchar const* uri = g_value_get_string(value);
    if (!uri) {
        // No location: nothing to open until one is set.
        qv_media_src_uri_set_uri(GST_URI_HANDLER(object), NULL, NULL);
        return;
    }
    // Refuses a URI of any other scheme.
    gst_uri_handler_set_uri(GST_URI_HANDLER(object), uri, NULL);
}

static void qv_media_src_get_property(GObject* object, guint id, GValue* value, GParamSpec* spec)
{
    if (id != PROP_LOCATION) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        return;
    }
    g_value_take_string(value, qv_media_src_uri_get_uri(GST_URI_HANDLER(object)));
}

static void qv_media_src_finalize(GObject* object)
{
    QvMediaSrc* self = QV_MEDIA_SRC(object);
    g_clear_object(&self->stream);
    g_clear_object(&self->cancellable);
    g_free(self->uri);
    g_mutex_clear(&self->lock);
    G_OBJECT_CLASS(s_parent_class)->finalize(object);
}

static void qv_media_src_class_intern_init(gpointer klass, gpointer data)
{
    (void)data;
    s_parent_class = g_type_class_peek_parent(klass);

    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = qv_media_src_set_property;
    object_class->get_property = qv_media_src_get_property;
    object_class->finalize = qv_media_src_finalize;

    GstBaseSrcClass* base_class = GST_BASE_SRC_CLASS(klass);
    base_class->start = qv_media_src_start;
    base_class->stop = qv_media_src_stop;
    base_class->get_size = qv_media_src_get_size;
    base_class->is_seekable = qv_media_src_is_seekable;
    base_class->unlock = qv_media_src_unlock;
    base_class->unlock_stop = qv_media_src_unlock_stop;
    base_class->query = qv_media_src_query;
    base_class->create = qv_media_src_create;

    g_object_class_install_property(object_class, PROP_LOCATION,
        g_param_spec_string("location", "Location", "qvmedia URI", NULL, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));

    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(element_class, "Tovix media source", "Source/Network",
        "Reads qvmedia URIs from Tovix", "Tovix");
    gst_element_class_add_static_pad_template(element_class, &s_src_template);
}

static void qv_media_src_init(GTypeInstance* instance, gpointer klass)
{
    (void)klass;
    QvMediaSrc* self = QV_MEDIA_SRC(instance);
    g_mutex_init(&self->lock);
    self->cancellable = g_cancellable_new();
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_BYTES);
    gst_base_src_set_async(GST_BASE_SRC(self), TRUE);
}

G_MODULE_EXPORT GType qv_media_src_get_type(void)
{
    static gsize type_id = 0;
    if (g_once_init_enter(&type_id)) {
        GTypeInfo const info = {
            .class_size = sizeof(QvMediaSrcClass),
            .class_init = qv_media_src_class_intern_init,
            .instance_size = sizeof(QvMediaSrc),
            .instance_init = qv_media_src_init,
        };
        GType type = g_type_register_static(GST_TYPE_BASE_SRC, "QvMediaSrc", &info, 0);
        GInterfaceInfo const handler = { .interface_init = qv_media_src_uri_handler_init };
        g_type_add_interface_static(type, GST_TYPE_URI_HANDLER, &handler);
        g_once_init_leave(&type_id, type);
    }
    return type_id;
}

static void register_element(void)
{
    // Primary rank: wins the URI-handler lookup for qvmedia: URIs.
    if (!gst_element_register(NULL, "qvmediasrc", GST_RANK_PRIMARY, qv_media_src_get_type()))
        g_warning("libqvmedia: could not register qvmediasrc; videos will not play");
}

#ifdef QVMEDIA_TEST_SEAM
void qv_media_test_register(void)
{
    gst_init(NULL, NULL);
    register_element();
}
#endif

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension)
{
    // GStreamer first: WebKit's WebCodecs in this process aborts unless
    // GStreamer is initialised before the page first uses it.
    gst_init(NULL, NULL);
    s_extension = g_object_ref(extension);
    register_element();
}
