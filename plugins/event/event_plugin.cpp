/*
 * Serves the page's event commands. Listening and unlistening change the registry, while emitting
 * goes straight to the event sink and does not consult the registry. Arguments are read before
 * either is touched, so a malformed call changes nothing.
 */
#include "plugins/event/event_plugin.h"

#include "plugins/core/args.h"

namespace tovix::plugins {

CommandResult EventPlugin::handle(Call const& call)
{
    auto const& c = call.command;
    if (c == "listen") {
        auto event = TRY(string_arg(call.args, "event"));
        auto handler = TRY(unsigned_arg(call.args, "handler"));
        auto target = TRY(optional_string_arg(call.args, "target")).value_or("");
        return Answer(Json(TRY(m_registry.listen(std::move(event), handler, std::move(target)))));
    }
    if (c == "unlisten") {
        auto event = TRY(string_arg(call.args, "event"));
        auto id = TRY(unsigned_arg(call.args, "eventId"));
        TRY(m_registry.unlisten(event, id));
        return Answer(Json(nullptr));
    }
    if (c == "emit" || c == "emit_to") {
        auto event = TRY(string_arg(call.args, "event"));
        // The registry checks names in listen(); an emitted name does not pass through it, so the
        // same rule is applied here.
        if (!is_valid_event_name(event))
            return fail(Error::invalid_argument("invalid event name " + event));
        // Stays empty for "emit", which names no target.
        std::string target;
        if (c == "emit_to")
            target = TRY(string_arg(call.args, "target"));
        auto it = call.args.find("payload");
        // A missing payload is sent as null.
        m_sink.emit(event, it == call.args.end() ? Json(nullptr) : *it, target);
        return Answer(Json(nullptr));
    }
    return fail(command_not_found(c));
}

}
