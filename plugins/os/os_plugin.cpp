/*
 * Tells a page about the system it runs on, with fixed answers for the platform and live ones from
 * uname and the locale variables. The variables are read through a replaceable function, so a
 * caller can supply its own environment.
 */
#include "plugins/os/os_plugin.h"

#include <sys/utsname.h>

#include <cstdlib>

namespace tovix::plugins {

std::optional<std::string> bcp47_from_posix_locale(std::string_view locale)
{
    // Cuts off encoding and modifier: "de_DE.UTF-8" becomes "de-DE", and "C.UTF-8" becomes "C",
    // which names no language and gives none. Without either mark, the whole text is kept.
    auto end = locale.find_first_of(".@");
    auto name = std::string(locale.substr(0, end));
    if (name.empty() || name == "C" || name == "POSIX")
        return std::nullopt;
    for (char& c : name) {
        if (c == '_')
            c = '-';
        else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return std::nullopt;
    }
    return name;
}

OsPlugin::OsPlugin(Environment environment)
    : m_environment(std::move(environment))
{
    // An empty function means the process environment is used.
    if (!m_environment) {
        m_environment = [](char const* name) -> std::optional<std::string> {
            if (char const* value = std::getenv(name))
                return std::string(value);
            return std::nullopt;
        };
    }
}

CommandResult OsPlugin::handle(Call const& call)
{
    auto const& c = call.command;
    if (c == "platform" || c == "os_type")
        return Answer(Json("linux"));
    if (c == "family")
        return Answer(Json("unix"));
    if (c == "exe_extension")
        return Answer(Json(""));
    if (c == "arch" || c == "version") {
        struct utsname system {};
        if (uname(&system) != 0)
            return fail(Error::io("uname failed"));
        // "version" is the kernel's release text, not that of the distribution.
        return Answer(Json(c == "arch" ? system.machine : system.release));
    }
    if (c == "locale") {
        // The first variable that is set decides, as for the C library.
        for (char const* variable : { "LC_ALL", "LC_MESSAGES", "LANG" }) {
            auto value = m_environment(variable);
            if (!value || value->empty())
                continue;
            auto tag = bcp47_from_posix_locale(*value);
            // Returns even without a usable tag: LC_ALL=C with LANG=de_DE gives null, not "de-DE".
            // An empty variable counts as unset.
            return Answer(tag ? Json(*tag) : Json(nullptr));
        }
        return Answer(Json(nullptr));
    }
    return fail(command_not_found(c));
}

}
