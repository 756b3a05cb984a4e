#pragma once

// Fetches from the media hosts through the API client, each holding one of
// the proxy's 20 upstream permits for the request and its body.

#include "src/media_proxy/media_context.h"
#include "src/media_proxy/stream_plan.h"
#include "src/media_proxy/upstream_error.h"
#include "tovix-api/src/media/media_client.h"

#include <expected>
#include <string>

namespace tovix::media {

template<typename T>
using Upstream = std::expected<T, UpstreamError>;

struct UpstreamGrant {
    Permit permit;
    api::ApiClient client;
};
// Sweeps the idle session ranges first, so their permits serve the wait.
Task<Upstream<UpstreamGrant>> acquire_upstream_permit(MediaContext const&);

// The whole body, without Range; TooLarge past 16 MiB (announced or read).
Task<Upstream<api::MediaResponse>> fetch_whole_media(MediaContext const&, std::string url);
// The answer's head, its body still to be read, holding its permit; the
// Range asks for the bytes from `start` on (none at 0).
Task<Upstream<UpstreamAnswer>> open_upstream_media(MediaContext const&, std::string url, bool video, uint64_t start);
Task<Upstream<api::MediaResponse>> fetch_upstream_range(MediaContext const&, std::string url, std::string range);

}
