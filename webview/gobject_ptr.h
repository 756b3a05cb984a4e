#pragma once

#include <glib-object.h>
#include <utility>

namespace tovix::webview {

// Owns one counted reference of a GObject. `adopt` takes over a reference the
// caller already holds (a new object, a "transfer full" result); `ref` takes a
// new one. Floating references are sunk so a widget held here stays alive.
template<typename T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    ~GObjectPtr() { reset(); }

    static GObjectPtr adopt(T* object)
    {
        GObjectPtr owner;
        if (object && g_object_is_floating(object))
            g_object_ref_sink(object);
        owner.m_object = object;
        return owner;
    }
    static GObjectPtr ref(T* object)
    {
        GObjectPtr owner;
        owner.m_object = object ? static_cast<T*>(g_object_ref_sink(object)) : nullptr;
        return owner;
    }

    GObjectPtr(GObjectPtr const& other) { *this = ref(other.m_object); }
    GObjectPtr& operator=(GObjectPtr const& other)
    {
        if (this != &other)
            *this = ref(other.m_object);
        return *this;
    }
    GObjectPtr(GObjectPtr&& other) noexcept
        : m_object(std::exchange(other.m_object, nullptr))
    {
    }
    GObjectPtr& operator=(GObjectPtr&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_object = std::exchange(other.m_object, nullptr);
        }
        return *this;
    }

    void reset()
    {
        if (auto* object = std::exchange(m_object, nullptr))
            g_object_unref(object);
    }
    T* release() { return std::exchange(m_object, nullptr); }
    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object { nullptr };
};

}
