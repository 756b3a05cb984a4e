/*
 * Reads the page's arguments for an open or save dialog, shows the dialog and turns the user's
 * choice into one answer. Arguments are checked completely before anything is shown, so a bad call
 * fails at once without a dialog. The responder travels inside the callback given to show(), and
 * the callback answers with an error, null, a list or a single path.
 */
#include "plugins/dialog/dialog_plugin.h"

#include "plugins/core/args.h"

#include <algorithm>

namespace tovix::plugins {

namespace {

// The extension later becomes part of a glob pattern, so characters with a meaning there, such as
// "?" and "[", are refused. The dot is refused too: "zip" passes, ".zip" and "tar.gz" do not.
bool is_valid_extension(std::string const& extension)
{
    if (extension == "*")
        return true;
    return !extension.empty() && extension.size() <= 32 && std::ranges::all_of(extension, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '+';
    });
}

Result<std::vector<FileFilter>> parse_filters(Json const& options)
{
    std::vector<FileFilter> filters;
    auto it = options.find("filters");
    if (it == options.end() || it->is_null())
        return filters;
    if (!it->is_array())
        return fail(Error::invalid_argument("invalid argument filters: expected a list"));
    for (auto const& item : *it) {
        FileFilter filter;
        filter.name = TRY(string_arg(item, "name"));
        auto extensions = item.find("extensions");
        if (extensions == item.end() || !extensions->is_array() || extensions->empty())
            return fail(Error::invalid_argument("invalid argument filters: every filter needs extensions"));
        for (auto const& extension : *extensions) {
            if (!extension.is_string() || !is_valid_extension(extension.get<std::string>()))
                return fail(Error::invalid_argument("invalid argument filters: bad extension " + extension.dump()));
            filter.extensions.push_back(extension.get<std::string>());
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

}

Result<FileDialogRequest> parse_file_dialog_request(FileDialogRequest::Kind kind, Json const& args)
{
    Json options = TRY(object_arg(args, "options"));
    // With nothing in "options" the arguments themselves are read, so {title: "x"} and {options:
    // {title: "x"}} mean the same.
    if (options.empty())
        options = args.is_object() ? args : Json::object();
    FileDialogRequest request;
    request.kind = kind;
    request.title = TRY(optional_string_arg(options, "title")).value_or("");
    request.filters = TRY(parse_filters(options));
    request.default_path = TRY(optional_string_arg(options, "defaultPath"));
    // The path ends up in C strings, which would stop at a NUL and name another place.
    if (request.default_path && request.default_path->find('\0') != std::string::npos)
        return fail(Error::invalid_argument("invalid argument defaultPath"));
    // A save request keeps both flags false, so its answer is a single path even if the page sent
    // "multiple".
    if (kind == FileDialogRequest::Kind::Open) {
        request.multiple = TRY(bool_arg(options, "multiple", false));
        request.directory = TRY(bool_arg(options, "directory", false));
    }
    return request;
}

void DialogPlugin::invoke(Call call, Responder respond)
{
    FileDialogRequest::Kind kind;
    if (call.command == "open")
        kind = FileDialogRequest::Kind::Open;
    else if (call.command == "save")
        kind = FileDialogRequest::Kind::Save;
    else
        return respond(fail(command_not_found(call.command)));

    auto request = parse_file_dialog_request(kind, call.args);
    if (!request)
        return respond(fail(std::move(request).error()));
    // Read before the request is moved into show(), because the callback needs it after the
    // request is gone.
    bool multiple = request->multiple;
    m_dialogs.show(std::move(*request), [multiple, respond = std::move(respond)](Result<std::vector<std::string>> chosen) mutable {
        if (!chosen)
            return respond(fail(std::move(chosen).error()));
        if (chosen->empty())
            return respond(Answer(Json(nullptr)));
        // The page gets a list whenever it asked for several, even if the user picked just one.
        if (multiple)
            return respond(Answer(Json(*chosen)));
        respond(Answer(Json(chosen->front())));
    });
}

}
