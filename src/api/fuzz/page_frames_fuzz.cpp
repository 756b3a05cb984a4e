// What the page hands the session layer as text: real-time frames to send,
// push tokens and profile ids. A frame that reads becomes an envelope the
// service can read as JSON, whatever the frame's data held.

#include "src/api/account_commands.h"
#include "src/api/session_commands.h"
#include "src/api/ws_commands.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>

using namespace tovix;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (auto frame = session::read_outgoing_frame(text)) {
        auto envelope = api::ws_envelope(*frame, "token");
        if (!nlohmann::json::accept(envelope))
            std::abort();
    }
    (void)session::parse_push_token(text);
    (void)session::parse_profile_number(text);
    return 0;
}
