// Messages the page posts to the bridge: anything that is not a well-formed
// call is dropped, and a call's arguments either read or carry their error;
// a channel named in the arguments ("__CHANNEL__:N") reads as its number.

#include "framework/bridge_protocol.h"
#include "framework/invocation.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (auto call = tovix::framework::parse_call_message(text))
        (void)tovix::framework::is_plugin_command(call->cmd);
    (void)tovix::framework::parse_channel_reference(text);
    return 0;
}
