// The request a browser sends to the loopback sign-in listener. A callback
// that reads names only the two providers, and a place to go on is a checked
// http(s) address.

#include "src/signin/redirect_request.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view head(reinterpret_cast<char const*>(data), size);
    auto request = tovix::signin::parse_redirect_request(head);
    if (!request)
        return 0;
    if (request->callback.provider != "google" && request->callback.provider != "apple")
        std::abort();
    if (request->done && !tovix::signin::check_done_url(*request->done))
        std::abort();
    return 0;
}
