#pragma once

// The page's file-system plugin ("fs"). Every path argument is joined to its
// base directory, put in normal form and judged against the call's scopes
// (config/access's path scope) before anything is touched; refusals read
// "forbidden path: " and the path. Renames and recursive removals are judged
// as whole trees, so a denied folder cannot be moved or removed from above.
//
// Commands and arguments (`options` optional everywhere; base directories by
// name: "AppData", "AppCache", "Download", ...):
//   exists {path, options: {baseDir}} -> bool
//   mkdir {path, options: {baseDir, recursive}} -> null; with recursive,
//     every folder it makes on the way is judged too
//   remove {path, options: {baseDir, recursive}} -> null
//   rename {oldPath, newPath, options: {oldPathBaseDir, newPathBaseDir}} -> null
//   open {path, options: {baseDir, read, write, append, truncate, create, createNew}} -> rid
//   write {rid, data} -> bytes written; read {rid, len} -> bytes
//   write_file / write_text_file {path, data, options: {baseDir, append, create}} -> null
//   read_file {path, options} -> bytes; read_text_file {path, options} -> text
//   read_dir {path, options} -> [{name, isDirectory, isFile, isSymlink}]
//   stat / lstat {path, options} -> {isFile, isDirectory, isSymlink, size, mtime}
// `data` is an array of numbers, a base64 text (a plain text for
// write_text_file), or the raw bytes of the call; a write with neither is
// refused. Open files are closed with "plugin:resources|close", or when the
// page that opened them is replaced.
//
// The calls block on the disk: the bridge runs them off the main thread.

#include "config/access/path_scope.h"
#include "plugins/core/base_directory.h"
#include "plugins/core/plugin.h"
#include "plugins/core/resource_table.h"

namespace tovix::plugins {

class FsPlugin final : public SyncPlugin {
public:
    FsPlugin(PathResolver const& paths, ResourceTable& resources);

    std::string_view name() const override { return "fs"; }
    // Files the page left open are closed.
    void page_replaced(std::string_view webview_label) override;

protected:
    CommandResult handle(Call const& call) override;

private:
    enum class Reach {
        Path,
        // The path and everything beneath it.
        Tree,
    };
    // The judged path named by `path_key`, with its base directory from `options[base_key]`.
    // What the call's scopes let it touch.
    access::PathScope path_scope(Call const& call) const;
    Result<std::filesystem::path> checked_path(Call const& call, std::string_view path_key, std::string_view base_key, Reach reach = Reach::Path) const;

    CommandResult exists(Call const&);
    CommandResult mkdir(Call const&);
    CommandResult remove(Call const&);
    CommandResult rename(Call const&);
    CommandResult open(Call const&);
    CommandResult write(Call const&);
    CommandResult read(Call const&);
    CommandResult write_file(Call const&, bool text);
    CommandResult read_file(Call const&, bool text);
    CommandResult read_dir(Call const&);
    CommandResult stat(Call const&, bool follow);

    PathResolver const& m_paths;
    ResourceTable& m_resources;
};

}
