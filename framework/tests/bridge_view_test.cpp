// The command bridge through a real WebKit view: calls, answers, channels,
// events and refusals, with the page half written from docs/bridge.md.

#include "framework/app_core.h"
#include "framework/tests/test_app.h"

#include <atomic>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

using namespace tovix;
using namespace tovix::framework;
using tovix::framework::testing::TestApp;
using tovix::framework::testing::harness_page;

namespace {

Bytes pattern_bytes(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
    return bytes;
}

// The page's summary() of a byte answer.
Json summary(Bytes const& bytes)
{
    if (bytes.size() <= 16)
        return { { "bytes", bytes } };
    std::uint32_t sum = 0;
    for (auto b : bytes)
        sum = sum * 31 + b;
    return { { "length", bytes.size() }, { "sum", sum } };
}

}

TEST(BridgeInView, CallsSettleThePagePromiseWithValuesBytesAndErrors)
{
    TestApp t;
    t.pages["/index.html"] = harness_page();
    AppBuilder builder(t.settings(), {});
    std::vector<std::thread>& threads = t.threads;
    builder.set_invoke_handler([&threads](Invocation call) {
        if (call.command == "echo")
            return std::move(call.responder).resolve({ { "args", call.args() }, { "label", call.webview_label } });
        if (call.command == "small_bytes")
            return std::move(call.responder).resolve_bytes({ 0, 1, 2, 255 });
        if (call.command == "big_bytes")
            return std::move(call.responder).resolve_bytes(pattern_bytes(std::size_t(call.args().value("size", 0))));
        if (call.command == "fail")
            return std::move(call.responder).reject({ { "kind", "Http" }, { "message", "down" } });
        if (call.command == "raw")
            return std::move(call.responder).resolve(call.has_raw_body() ? Json(std::get<Bytes>(call.body)) : Json("not raw"));
        if (call.command == "later") {
            // Answered from another thread.
            threads.emplace_back([responder = std::move(call.responder)]() mutable { std::move(responder).resolve("from a worker"); });
            return;
        }
        if (call.command == "drop")
            return;
        if (call.command == "throw")
            throw std::runtime_error("handler bug");
        std::move(call).reject_not_found();
    });
    t.build(std::move(builder));

    struct Case {
        char const* call;
        Json expected;
    } const cases[] = {
        { "invoke('echo', { a: [1, 'x'], n: null })", { { "ok", { { "args", { { "a", { 1, "x" } }, { "n", nullptr } } }, { "label", "main" } } } } },
        { "invoke('echo')", { { "ok", { { "args", Json::object() }, { "label", "main" } } } } },
        { "invoke('small_bytes')", { { "ok", { { "bytes", { 0, 1, 2, 255 } } } } } },
        { "invoke('big_bytes', { size: 65536 })", { { "ok", summary(pattern_bytes(65536)) } } },
        { "invoke('big_bytes', { size: 65537 })", { { "ok", summary(pattern_bytes(65537)) } } },
        { "invoke('big_bytes', { size: 3000000 })", { { "ok", summary(pattern_bytes(3000000)) } } },
        { "invoke('big_bytes', { size: 0 })", { { "ok", Json { { "bytes", Json::array() } } } } },
        { "invoke('fail')", { { "err", { { "kind", "Http" }, { "message", "down" } } } } },
        { "invoke('raw', new Uint8Array([9, 0, 200]))", { { "ok", { 9, 0, 200 } } } },
        { "invoke('raw', new Uint8Array([]))", { { "ok", Json::array() } } },
        { "invoke('later')", { { "ok", "from a worker" } } },
        { "invoke('nope')", { { "err", "Command nope not found" } } },
        { "invoke('drop')", { { "err", "Command drop was dropped without an answer" } } },
        { "invoke('throw')", { { "err", "Command throw was dropped without an answer" } } },
        { "invoke('echo', [1, 2])", { { "err", "invalid args for command echo: expected an object" } } },
        { "invoke('plugin:nobody|x')", { { "err", "Command plugin:nobody|x not found" } } },
        { "invoke('plugin:broken')", { { "err", "Command plugin:broken not found" } } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(t.js(std::string("return await settle(") + c.call + ")"), c.expected) << c.call;
}
