// What the service sends: session answers, JWT claims, problem bodies of
// error answers, real-time frames and HTTP dates (Date, Retry-After). Every
// reader either answers or fails; none may crash, loop or read out of bounds.

#include "tovix-api/src/auth/session_records.h"
#include "tovix-api/src/json/strict_json.h"
#include "tovix-api/src/request/clock.h"
#include "tovix-api/src/rest/api_error.h"
#include "tovix-api/src/ws/ws_protocol.h"

#include <cstdlib>
#include <string_view>

using namespace tovix::api;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    (void)parse_strict_json(text);
    (void)read_session_response(text);
    (void)read_google_session_response(text);
    if (auto claims = read_jwt_claims(text))
        (void)restriction_from_claims(*claims);
    for (std::uint16_t status : { 400, 401, 403, 429, 451, 500, 503 })
        (void)map_error_response(text, status);
    (void)check_blocked(403, std::string(text));
    (void)decode_google_session(200, text);
    (void)parse_ws_message(text);
    if (auto seconds = parse_http_date(text); seconds && *seconds < 0)
        std::abort();
    return 0;
}
