/*
 * Answers the page's path commands by picking a branch on the command name and returning text or a
 * failure. Folder lookup goes through the shared resolver; the other commands work on path text
 * alone, apart from resolve, which starts at the current directory. Nearly every path result
 * passes through one normalizer, so the page sees a single spelling of a path.
 */
#include "plugins/path/path_plugin.h"

#include "plugins/core/args.h"

#include <filesystem>

namespace tovix::plugins {

namespace {

namespace fs = std::filesystem;

// Works on the text only, so symbolic links are not followed: "/a/b/../c/" becomes "/a/c/" and
// then "/a/c". The size test in the loop keeps the root "/" from being emptied.
std::string normal_text(fs::path const& path)
{
    if (path.empty())
        return ".";
    auto normal = path.lexically_normal();
    auto text = normal.string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text.empty() ? "." : text;
}

// All or nothing: one item that is not a text fails the whole list. An empty array is valid, and
// join then answers ".".
Result<std::vector<std::string>> path_list(Json const& args)
{
    auto it = args.find("paths");
    if (it == args.end() || !it->is_array())
        return fail(missing_argument("paths"));
    std::vector<std::string> paths;
    for (auto const& item : *it) {
        if (!item.is_string())
            return fail(Error::invalid_argument("invalid argument paths: expected texts"));
        paths.push_back(item.get<std::string>());
    }
    return paths;
}

}

CommandResult PathPlugin::handle(Call const& call)
{
    auto const& c = call.command;
    if (c == "resolve_directory") {
        auto name = TRY(string_arg(call.args, "directory"));
        auto directory = base_directory_from_name(name);
        if (!directory)
            return fail(Error::invalid_argument("unknown directory " + name));
        auto folder = m_paths.resolve(*directory);
        if (!folder)
            return fail(Error::not_found("unknown path: " + folder.error().message()));
        return Answer(Json(normal_text(*folder)));
    }
    if (c == "join") {
        // Segments are joined one after the other, as text: a later segment
        // never discards the ones before it.
        std::string joined;
        for (auto const& part : TRY(path_list(call.args))) {
            if (part.empty())
                continue;
            if (!joined.empty() && joined.back() != '/')
                joined += '/';
            joined += part;
        }
        return Answer(Json(normal_text(joined)));
    }
    if (c == "resolve") {
        std::error_code error;
        fs::path resolved = fs::current_path(error);
        // Unlike join, an absolute part replaces what came before: "/a", "b", "/c" gives "/c" here
        // and "/a/b/c" in join.
        for (auto const& part : TRY(path_list(call.args)))
            resolved /= part;
        return Answer(Json(normal_text(resolved)));
    }
    if (c == "normalize")
        return Answer(Json(normal_text(TRY(string_arg(call.args, "path")))));
    if (c == "is_absolute")
        return Answer(Json(fs::path(TRY(string_arg(call.args, "path"))).is_absolute()));

    // Normalizing first removes a trailing slash, so "/a/b/" has the base name "b" rather than an
    // empty one.
    fs::path path = normal_text(TRY(string_arg(call.args, "path")));
    if (c == "dirname") {
        // Only the root lacks a relative part. A bare "a" has one but its parent is empty, which
        // is answered as ".".
        if (!path.has_relative_path())
            return fail(Error::invalid_argument("path has no parent"));
        return Answer(Json(normal_text(path.parent_path().empty() ? fs::path(".") : path.parent_path())));
    }
    if (c == "basename") {
        auto name = path.filename().string();
        if (name.empty() || name == "." || name == "..")
            return fail(Error::invalid_argument("path has no file name"));
        // The suffix is compared as given, dot included: "a.txt" without ".txt" is "a". A name
        // equal to the suffix stays whole, so the result is never empty.
        if (auto ext = TRY(optional_string_arg(call.args, "ext")); ext && name.size() > ext->size() && name.ends_with(*ext))
            name.resize(name.size() - ext->size());
        return Answer(Json(name));
    }
    if (c == "extname") {
        auto ext = path.extension().string();
        // extension() includes the dot, so "a." yields just "." and counts as having none;
        // "a.tar.gz" yields "gz".
        if (ext.size() < 2)
            return fail(Error::invalid_argument("path has no extension"));
        return Answer(Json(ext.substr(1)));
    }
    return fail(command_not_found(c));
}

}
