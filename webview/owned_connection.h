#pragma once

#include <glib-object.h>
#include <utility>

namespace tovix::webview {

template<typename T>
void delete_connection_data(gpointer data, GClosure*)
{
    delete static_cast<T*>(data);
}

// Connects `callback` with a heap copy of `data` that the connection owns and
// frees when GTK or GLib drops it (with its object, or on disconnection).
template<typename T>
gulong connect_owned(gpointer instance, char const* signal, GCallback callback, T data)
{
    return g_signal_connect_data(instance, signal, callback, new T(std::move(data)), delete_connection_data<T>, GConnectFlags(0));
}

}
