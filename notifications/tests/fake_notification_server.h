#pragma once

// A notification service for tests: owns org.freedesktop.Notifications on the
// test's private session bus, records every call and answers as told. It runs
// its own connection and main loop on a thread of its own.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct _GDBusConnection;
struct _GMainLoop;
struct _GMainContext;
struct _GDBusMethodInvocation;

class FakeNotificationServer {
public:
    enum class Reply {
        Normal,
        Error,   // Notify answers with an error
        Silence, // Notify is never answered
    };

    struct NotifyCall {
        std::string app_name;
        uint32_t replaces_id { 0 };
        std::string app_icon;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;
        std::map<std::string, std::string> hints; // values in GVariant text form
        int32_t expire_timeout { 0 };
    };

    explicit FakeNotificationServer(std::vector<std::string> capabilities = {}, Reply reply = Reply::Normal);
    ~FakeNotificationServer();

    std::vector<NotifyCall> notify_calls() const;
    int capability_queries() const;

private:
    void run();
    static void method_call_cb(_GDBusConnection*, char const*, char const*, char const*, char const*,
        struct _GVariant*, _GDBusMethodInvocation*, void*);
    static void name_acquired_cb(_GDBusConnection*, char const*, void*);
    static void name_lost_cb(_GDBusConnection*, char const*, void*);

    std::vector<std::string> m_capabilities;
    Reply m_reply;
    _GMainContext* m_context { nullptr };
    _GMainLoop* m_loop { nullptr };
    _GDBusConnection* m_connection { nullptr };
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::condition_variable m_ready_changed;
    enum class State { Starting, Owned, Failed } m_state { State::Starting };
    std::vector<NotifyCall> m_calls;
    std::vector<_GDBusMethodInvocation*> m_unanswered;
    int m_capability_queries { 0 };
};
