#pragma once

// The page's file dialogs ("dialog").
//   open {title?, filters?, multiple?, directory?, defaultPath?}
//     -> the chosen path, a list of paths when `multiple`, or null when cancelled
//   save {title?, filters?, defaultPath?} -> the chosen path or null
// `filters` is [{name, extensions: ["zip"]}]; the arguments may also come
// wrapped in `options`. The dialog answers later, when the user has chosen.

#include "plugins/core/plugin.h"

#include <functional>
#include <optional>

typedef struct _GtkWindow GtkWindow;

namespace tovix::plugins {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions; // without the dot; "*" for any
    bool operator==(FileFilter const&) const = default;
};

struct FileDialogRequest {
    enum class Kind {
        Open,
        Save,
    };
    Kind kind { Kind::Open };
    std::string title;
    std::vector<FileFilter> filters;
    bool multiple { false };
    bool directory { false };
    std::optional<std::string> default_path;
};

// Shows dialogs on the desktop. `done` gets the chosen paths (empty when the
// user cancelled), exactly once.
class FileDialogs {
public:
    using Done = std::move_only_function<void(Result<std::vector<std::string>>)>;
    virtual ~FileDialogs() = default;
    virtual void show(FileDialogRequest request, Done done) = 0;
};

// GTK's native file chooser, which uses the desktop portal where one runs.
// Main thread only. Each dialog is modal to the window `parent` names when
// it opens (none: a window of its own).
class GtkFileDialogs final : public FileDialogs {
public:
    explicit GtkFileDialogs(std::function<GtkWindow*()> parent = {})
        : m_parent(std::move(parent))
    {
    }
    void show(FileDialogRequest request, Done done) override;

private:
    std::function<GtkWindow*()> m_parent;
};

[[nodiscard]] Result<FileDialogRequest> parse_file_dialog_request(FileDialogRequest::Kind kind, Json const& args);

class DialogPlugin final : public Plugin {
public:
    explicit DialogPlugin(FileDialogs& dialogs)
        : m_dialogs(dialogs)
    {
    }
    std::string_view name() const override { return "dialog"; }
    void invoke(Call call, Responder respond) override;

private:
    FileDialogs& m_dialogs;
};

}
