/*
 * Drives the GTK file dialogs through the dialog plugin on an X server started for the test, and
 * checks what they show and what a cancel answers. The test invokes a command, finds the visible
 * chooser among GTK's top-level windows, sends it the response a user would give and waits for the
 * callback to fill in the answer. Test and dialogs share one thread, so nothing moves unless the
 * helpers run the default main context. DISPLAY has to be set before GTK is initialised.
 */
#include "plugins/dialog/dialog_plugin.h"
#include "plugins/tests/test_support.h"

#include <gtk/gtk.h>
#include <gmock/gmock.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace tovix::plugins;
using namespace tovix::plugins::testing;

namespace {

// A private X server for this test process.
class PrivateDisplay {
public:
    // Xvfb picks a free display number itself and writes it to the inherited pipe, so "99" and a
    // newline become ":99". The name stays empty if the pipe, the fork or the server fails, and
    // the test is then skipped.
    PrivateDisplay()
    {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(pipe_fds[0]);
            auto fd = std::to_string(pipe_fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1280x1024x24", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent must drop its own write end, or the read below would not see the end of the
        // pipe when Xvfb fails to start.
        close(pipe_fds[1]);
        std::string number;
        char c;
        while (read(pipe_fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(pipe_fds[0]);
        if (!number.empty())
            m_display = ":" + number;
    }
    ~PrivateDisplay()
    {
        // m_pid is still -1 if no child was made, and kill() with -1 would signal every process
        // this user may signal.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    std::string const& name() const { return m_display; }

private:
    pid_t m_pid { -1 };
    std::string m_display;
};

// The chooser checks the chosen name asynchronously before it answers.
void run_until(std::optional<CommandResult> const& answer)
{
    // Gives up quietly after 2000 rounds of at least a millisecond, so the caller has to check the
    // answer. An answer left from an earlier command would end the loop at once.
    for (int i = 0; i < 2000 && !answer; ++i) {
        while (g_main_context_iteration(nullptr, false)) { }
        g_usleep(1000);
    }
}

// Returns null if no visible chooser turns up within about two seconds. The widget still belongs
// to GTK; just the list is freed here.
GtkFileChooserDialog* wait_for_chooser()
{
    for (int i = 0; i < 2000; ++i) {
        GList* windows = gtk_window_list_toplevels();
        GtkFileChooserDialog* found = nullptr;
        for (GList* item = windows; item; item = item->next) {
            if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
                found = GTK_FILE_CHOOSER_DIALOG(item->data);
        }
        g_list_free(windows);
        if (found)
            return found;
        g_main_context_iteration(nullptr, false);
        g_usleep(1000);
    }
    return nullptr;
}

TEST(GtkFileDialogs, DialogsOfferTheDefaultPathAndFilterAndCancelAsNull)
{
    PrivateDisplay display;
    if (display.name().empty())
        GTEST_SKIP() << "no X server available";
    g_setenv("DISPLAY", display.name().c_str(), true);
    // Keeps the dialog in this process. One shown by the desktop portal would not be among our
    // top-level windows.
    g_setenv("GTK_USE_PORTAL", "0", true);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    TempDir dir;
    std::filesystem::create_directories(dir.path() / "Tovix");
    // The program's window: dialogs are modal to it, not windows of their own.
    GtkWidget* main = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(main);
    GtkFileDialogs dialogs([main] { return GTK_WINDOW(main); });
    DialogPlugin plugin(dialogs);
    std::optional<CommandResult> answer;
    auto target = dir.path() / "Tovix" / "tovix-data-2026-12-15.zip";
    plugin.invoke(Call { "save", Json { { "defaultPath", target.string() }, { "filters", { { { "name", "Tovix backup" }, { "extensions", { "zip" } } } } } }, {}, {}, "main" },
        [&](CommandResult result) { answer = std::move(result); });

    auto* chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), GTK_WINDOW(main));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(chooser)));
    auto* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(chooser));
    ASSERT_NE(filter, nullptr);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Tovix backup");
    gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
    EXPECT_STREQ(name, "tovix-data-2026-12-15.zip");
    g_free(name);
    EXPECT_FALSE(answer.has_value());

    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    run_until(answer);
    ASSERT_TRUE(answer.has_value());
    // A cancelled dialog is a successful command whose result is null, not an error.
    EXPECT_EQ(json_of(*answer), nullptr);

    // An open dialog filtered to folders, cancelled.
    answer.reset();
    plugin.invoke(Call { "open", Json { { "directory", true }, { "defaultPath", dir.path().string() } }, {}, {}, "main" }, [&](CommandResult result) { answer = std::move(result); });
    chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    run_until(answer);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(json_of(*answer), nullptr);
    gtk_widget_destroy(main);
}

}
