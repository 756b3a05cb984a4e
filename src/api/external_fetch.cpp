/*
 * Fetches an outside URL with the installed client's media part and serializes the status and body
 * for the page. It stops with an error if no client is installed, the media part is unavailable or
 * the fetch fails.
 */
#include "src/api/external_fetch.h"

#include "src/api/client_errors.h"
#include "src/api/rest_request.h"
#include "tovix-api/src/client/api_client.h"
#include "tovix-api/src/media/media_client.h"

namespace tovix::session {

Task<Result<std::vector<uint8_t>, AppError>> fetch_external(SessionAppState& app, std::string url, std::optional<std::string> range)
{
    auto installed = installed_client(app);
    if (!installed)
        co_return fail(std::move(installed).error());
    // Held in the coroutine's frame, so the client outlives the suspension below and can still be
    // used to convert a fetch error.
    auto client = std::move(*installed);
    auto media = client.media();
    if (!media)
        co_return fail(to_app_error(media.error(), client));
    // The media path's plain header set.
    auto fetching = (*media)->fetch_media(std::move(url), std::move(range), api::fetch_external_limit, api::MediaHeaderProfile::Bare);
    auto fetched = co_await std::move(fetching);
    if (!fetched)
        co_return fail(to_app_error(fetched.error(), client));
    co_return serialize_rest_response(fetched->status, fetched->body);
}

}
