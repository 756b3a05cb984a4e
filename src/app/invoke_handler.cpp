/*
 * Turns a framework invocation into a dispatcher call. The channel references are read from the
 * arguments first, then the command, body and label are moved across, and the responder is wrapped
 * as the sink that carries the answer back. Channels are opened only when the command asks for one
 * by its argument key.
 */
#include "src/app/invoke_handler.h"

#include <map>

namespace tovix::app {

namespace {

class ResponderReply final : public ReplySink {
public:
    explicit ResponderReply(framework::Responder responder)
        : m_responder(std::move(responder))
    {
    }

    void resolve(CommandAnswer answer) override
    {
        // Bytes and JSON take different routes through the responder. Either one consumes it, so a
        // second answer through the same object has nothing left to use.
        if (auto* bytes = std::get_if<CommandBytes>(&answer))
            return std::move(m_responder).resolve_bytes(std::move(*bytes));
        // Some records are defined by their key order: keep it.
        std::move(m_responder).resolve_ordered(std::move(std::get<CommandJson>(answer)));
    }

    void reject(CommandJson error) override { std::move(m_responder).reject(framework::Json(std::move(error))); }

private:
    framework::Responder m_responder;
};

// The channel references among the arguments, taken before the arguments
// move into the command.
std::map<std::string, std::uint64_t, std::less<>> channel_references(framework::Invocation const& call)
{
    std::map<std::string, std::uint64_t, std::less<>> references;
    // Raw bytes and JSON that is not an object have no argument keys, so no channel can be asked
    // for.
    if (call.has_raw_body() || !call.args().is_object())
        return references;
    for (auto const& [key, value] : call.args().items()) {
        if (!value.is_string())
            continue;
        // A string that does not parse as a reference is an ordinary argument and is left out of
        // the map.
        if (auto id = framework::parse_channel_reference(value.get_ref<std::string const&>()))
            references.emplace(key, *id);
    }
    return references;
}

}

std::function<void(framework::Invocation)> make_invoke_handler(std::shared_ptr<CommandDispatcher const> dispatcher)
{
    return [dispatcher = std::move(dispatcher)](framework::Invocation call) {
        // Must come before the body is moved below, since it reads the arguments from it.
        auto references = channel_references(call);
        auto open = call.open_channel;
        DispatchCall dispatch_call;
        dispatch_call.command = std::move(call.command);
        dispatch_call.body = std::move(call.body);
        dispatch_call.webview_label = std::move(call.webview_label);
        dispatch_call.channel = [references = std::move(references), open](std::string_view key) -> std::optional<framework::ChannelSender> {
            auto found = references.find(key);
            // An unknown key and a call without a channel opener both give an empty result instead
            // of an error.
            if (found == references.end() || !open)
                return std::nullopt;
            return open(found->second);
        };
        dispatcher->dispatch(std::move(dispatch_call), std::make_unique<ResponderReply>(std::move(call.responder)));
    };
}

}
