/*
 * Decides what a page may have the desktop open or show, and passes on only what the call's scopes
 * allow. Each command reads its arguments, judges them and then calls the Desktop, so a refused
 * request never reaches it.
 */
#include "plugins/opener/opener_plugin.h"

#include "plugins/core/args.h"
#include "config/access/opener_scope.h"
#include "config/access/path_scope.h"

#include <algorithm>
#include <filesystem>

namespace tovix::plugins {

CommandResult OpenerPlugin::handle(Call const& call)
{
    if (call.command == "open_url") {
        auto url = TRY(string_arg(call.args, "url"));
        if (TRY(optional_string_arg(call.args, "with")))
            return fail(Error::invalid_argument("invalid argument with: the program cannot be chosen"));
        // The address goes to another program as it is: white space and
        // control characters could change what that program reads.
        bool plain = std::ranges::none_of(url, [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
        if (!plain)
            return fail(scope_refusal("Not allowed to open url " + url));
        if (auto judged = access::OpenerScope::create(call.scopes).check(url); !judged)
            return fail(scope_refusal(std::move(judged.error())));
        TRY(m_desktop.open_uri(url));
        return Answer(Json(nullptr));
    }
    if (call.command == "reveal_item_in_dir") {
        std::vector<std::string> paths;
        // A single `path` wins, and `paths` is then not looked at. A `paths` that is no array
        // counts as absent and ends in the missing argument error below.
        if (auto single = TRY(optional_string_arg(call.args, "path"))) {
            paths.push_back(*single);
        } else if (auto it = call.args.find("paths"); it != call.args.end() && it->is_array()) {
            for (auto const& item : *it) {
                if (!item.is_string())
                    return fail(Error::invalid_argument("invalid argument paths: expected texts"));
                paths.push_back(item.get<std::string>());
            }
        }
        if (paths.empty())
            return fail(missing_argument("path"));
        auto const scope = access::PathScope::create(call.scopes, scope_directories(m_paths));
        // All paths are checked before any is shown, so one bad entry in a list means that nothing
        // is revealed.
        for (auto const& path : paths) {
            // Judged before looking: a refusal says nothing about the file.
            if (auto judged = scope.check(path); !judged)
                return fail(scope_refusal(std::move(judged.error())));
            std::error_code error;
            // The error_code form does not throw; a failed look-up, such as a folder that may not
            // be entered, is answered as not found.
            if (!std::filesystem::exists(path, error))
                return fail(Error::not_found("no such file or folder: " + path));
        }
        TRY(m_desktop.show_items(paths));
        return Answer(Json(nullptr));
    }
    return fail(command_not_found(call.command));
}

}
