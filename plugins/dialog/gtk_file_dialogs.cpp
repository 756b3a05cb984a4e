/*
 * Shows GTK's native file chooser for a request and reports the chosen paths. show() sets the
 * chooser up and returns without waiting; response_cb runs later from the main loop, collects the
 * paths and calls the callback. Between the two, a heap-allocated PendingDialog keeps the chooser
 * and the callback alive.
 */
#include "plugins/dialog/dialog_plugin.h"

#include <gtk/gtk.h>

#include <filesystem>

namespace tovix::plugins {

namespace {

// "zip" -> "*.[zZ][iI][pP]": the chooser's patterns are case-sensitive.
std::string any_case_pattern(std::string const& extension)
{
    if (extension == "*")
        return "*";
    std::string pattern = "*.";
    for (char c : extension) {
        if (g_ascii_isalpha(c)) {
            pattern += '[';
            pattern += g_ascii_tolower(c);
            pattern += g_ascii_toupper(c);
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

// Made by show() and deleted by response_cb. It holds the reference that
// gtk_file_chooser_native_new() returned, because GTK does not keep a native chooser alive by
// itself.
struct PendingDialog {
    GtkFileChooserNative* chooser;
    FileDialogs::Done done;
};

void response_cb(GtkNativeDialog* dialog, int response, gpointer data)
{
    auto* pending = static_cast<PendingDialog*>(data);
    std::vector<std::string> chosen;
    // Any other response, such as cancel or closing the dialog, leaves the list empty, which is
    // how the callback learns of a cancel.
    if (response == GTK_RESPONSE_ACCEPT) {
        // The caller owns both the list and its strings, so each string is freed after copying and
        // the list after the loop.
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = files; item; item = item->next) {
            chosen.emplace_back(static_cast<char const*>(item->data));
            g_free(item->data);
        }
        g_slist_free(files);
    }
    // The callback is moved out first and called last, so the dialog and its record are already
    // gone when it runs.
    auto done = std::move(pending->done);
    g_object_unref(pending->chooser);
    delete pending;
    done(std::move(chosen));
}

}

void GtkFileDialogs::show(FileDialogRequest request, Done done)
{
    bool save = request.kind == FileDialogRequest::Kind::Save;
    auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                       : (request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    // Null button labels give GTK's defaults, and a null title its default title.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
        m_parent ? m_parent() : nullptr, action, nullptr, nullptr);
    auto* file_chooser = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_local_only(file_chooser, true);
    gtk_file_chooser_set_select_multiple(file_chooser, !save && request.multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(file_chooser, save);

    for (auto const& filter : request.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (auto const& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, any_case_pattern(extension).c_str());
        gtk_file_chooser_add_filter(file_chooser, gtk_filter); // takes the floating reference
    }

    // A folder is opened as it is; otherwise the parent folder is opened if it exists. For a save,
    // "/home/u/a.zip" opens /home/u and suggests "a.zip"; for an open dialog the file name is not
    // used.
    if (request.default_path) {
        std::filesystem::path path(*request.default_path);
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            gtk_file_chooser_set_current_folder(file_chooser, path.c_str());
        } else {
            if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), error))
                gtk_file_chooser_set_current_folder(file_chooser, path.parent_path().c_str());
            if (save && path.has_filename())
                gtk_file_chooser_set_current_name(file_chooser, path.filename().c_str());
        }
    }

    auto* pending = new PendingDialog { chooser, std::move(done) };
    g_signal_connect(chooser, "response", G_CALLBACK(response_cb), pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), true);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}
