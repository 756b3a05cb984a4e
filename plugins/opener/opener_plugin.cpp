#include "plugins/opener/opener_plugin.h"

#include "plugins/core/args.h"
#include "plugins/scope/url_scope.h"

#include <filesystem>

namespace tovix::plugins {

CommandResult OpenerPlugin::handle(Call const& call)
{
    if (call.command == "open_url") {
        auto url = TRY(string_arg(call.args, "url"));
        if (TRY(optional_string_arg(call.args, "with")))
            return fail(Error::invalid_argument("invalid argument with: the program cannot be chosen"));
        TRY(judge_address(url, m_scopes.effective(call.command)));
        TRY(m_desktop.open_uri(url));
        return Answer(Json(nullptr));
    }
    if (call.command == "reveal_item_in_dir") {
        std::vector<std::string> paths;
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
            return fail(Error::invalid_argument("missing argument path"));
        for (auto const& path : paths) {
            std::error_code error;
            if (path.find('\0') != std::string::npos || !std::filesystem::path(path).is_absolute() || !std::filesystem::exists(path, error))
                return fail(Error::not_found("no such file or folder: " + path));
        }
        TRY(m_desktop.show_items(paths));
        return Answer(Json(nullptr));
    }
    return fail(command_not_found(call.command));
}

}
