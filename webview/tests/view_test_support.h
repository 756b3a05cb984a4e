#pragma once
// Helpers of the tests through real views.

#include "webview/webview_builder.h"

#include <chrono>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovix::webview::testing {

inline bool gtk_ready()
{
    static bool const ok = gtk_init_check(nullptr, nullptr);
    return ok;
}

// Runs the main loop until `done` holds; a generous bound only keeps a broken
// test from hanging.
template<typename Fn>
bool run_until(Fn done)
{
    auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

inline void run_pending()
{
    while (g_main_context_iteration(nullptr, FALSE)) { }
}

inline std::vector<GtkWidget*> children_of(GtkWidget* container)
{
    std::vector<GtkWidget*> out;
    GList* list = gtk_container_get_children(GTK_CONTAINER(container));
    for (GList* item = list; item; item = item->next)
        out.push_back(GTK_WIDGET(item->data));
    g_list_free(list);
    return out;
}

struct Window {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    ~Window() { gtk_widget_destroy(window); }
};

// The JSON text of the script's value, "" for errors.
inline std::string evaluate(ViewHandle& view, std::string const& script)
{
    auto result = std::make_shared<std::optional<std::string>>();
    view.evaluate_script(script, [result](std::string text) { *result = std::move(text); });
    run_until([&] { return result->has_value(); });
    return result->value_or("timed out");
}

}
