// The command bridge through a real WebKit view (run under a display, e.g.
// scripts/with-display): 1,000 sequential small round trips, and a 16 MiB
// byte answer against fetching the same 16 MiB from the program's own
// scheme, plus base64 inside the answer script for comparison. Times are
// taken in the page with performance.now(); medians of several runs.

#include "framework/bridge_protocol.h"
#include "framework/tests/test_app.h"
#include "runtime/base64.h"

#include <cstdio>
#include <gtk/gtk.h>

using namespace tovix;
using namespace tovix::framework;

// The exit status carries the verdict: 0 when the byte answer took at most twice as long as the
// scheme fetch, 1 otherwise, so a script can run this as a check.
int main()
{
    std::size_t const size = 16 * 1024 * 1024;
    Bytes blob(size);
    // The product alone repeats every 256 bytes; adding i >> 12 shifts the pattern by one in each
    // 4096-byte block. Byte 0 is 0 while byte 4096 is 1.
    for (std::size_t i = 0; i < size; ++i)
        blob[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));

    testing::TestApp t;
    t.pages["/index.html"] = testing::harness_page();
    t.pages["/blob.bin"] = std::string(blob.begin(), blob.end());
    AppBuilder builder(t.settings(), {});
    // The handler holds blob by reference, so blob is declared before the app and outlives it.
    // Each branch returns straight after using the responder, which gives one answer per call.
    builder.set_invoke_handler([&blob](Invocation call) {
        if (call.command == "ping")
            return std::move(call.responder).resolve(Json::object());
        if (call.command == "blob")
            return std::move(call.responder).resolve_bytes(blob);
        // Base64 turns these 16,777,216 bytes into 22,369,624 characters, and the page's decode
        // back to bytes is inside the timed part.
        if (call.command == "blob_base64")
            return std::move(call.responder).resolve(base64_encode(blob));
        std::move(call).reject_not_found();
    });
    t.build(std::move(builder));

    // The first ping is outside the timing and takes the start-up cost. Every call is awaited
    // before the next, so nothing overlaps. The median is the element at floor(n / 2) after
    // sorting: the fourth of seven runs, the second of three. The lengths come from the last run
    // and show that whole answers arrived.
    Json const figures = t.js(R"(
        const median = xs => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
        const time = async f => { const t0 = performance.now(); const v = await f(); return [performance.now() - t0, v]; };
        const runs = async (n, f) => { const xs = []; let length = 0; for (let i = 0; i < n; i++) { const [ms, v] = await time(f); xs.push(ms); length = v; } return [median(xs), length]; };

        await invoke('ping');
        const [trips] = await time(async () => { for (let i = 0; i < 1000; i++) await invoke('ping'); });
        const [answer, answerLength] = await runs(7, async () => (await invoke('blob')).length);
        const [fetched, fetchLength] = await runs(7, async () => (await (await fetch('/blob.bin')).arrayBuffer()).byteLength);
        const [base64, base64Length] = await runs(3, async () => decode(await invoke('blob_base64')).length);
        return { trips, answer, answerLength, fetched, fetchLength, base64, base64Length };)");

    std::printf("1000 sequential round trips: %.1f ms (%.3f ms each)\n", figures.value("trips", 0.0), figures.value("trips", 0.0) / 1000);
    double const answer = figures.value("answer", 0.0);
    double const fetched = figures.value("fetched", 0.0);
    std::printf("16 MiB byte answer (pick-up on the app scheme): %.1f ms, %d bytes\n", answer, figures.value("answerLength", 0));
    std::printf("16 MiB fetch from the app scheme:               %.1f ms, %d bytes\n", fetched, figures.value("fetchLength", 0));
    std::printf("16 MiB as base64 inside the answer script:      %.1f ms, %d bytes\n", figures.value("base64", 0.0), figures.value("base64Length", 0));
    // A figure missing from the page's answer reads as 0. The guard avoids dividing by it, and the
    // resulting ratio of 0 counts as a failure below.
    double const ratio = fetched > 0 ? answer / fetched : 0;
    std::printf("byte answer / scheme fetch: %.2f (goal: at most 2)\n", ratio);
    if (GtkWindow* window = t.handle().gtk_window("main"))
        gtk_widget_destroy(GTK_WIDGET(window));
    return ratio > 0 && ratio <= 2 ? 0 : 1;
}
