/*
 * Keeps the recorded thread id in an atomic, whose initial value matches no running thread.
 */
#include "webview/main_thread.h"

#include <atomic>
#include <thread>

namespace tovix::webview {

namespace {

std::atomic<std::thread::id> s_main_thread;

}

void record_main_thread()
{
    s_main_thread.store(std::this_thread::get_id());
}

bool is_main_thread()
{
    return s_main_thread.load() == std::this_thread::get_id();
}

}
