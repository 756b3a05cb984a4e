#pragma once

// What the proxy's upstream fetches fail with: an error of the API client,
// no client (NotReady) or a body over the 16 MiB the proxy holds (TooLarge).

#include "tovix-api/src/rest/api_error.h"

#include <string>
#include <variant>

namespace tovix::media {

struct NotReady { };
struct TooLarge { };
using UpstreamError = std::variant<api::ApiError, NotReady, TooLarge>;

// Its text for log lines, without any URL.
std::string upstream_error_text(UpstreamError const&);

// Drops the " for url (...)" part an error text may carry.
std::string redact_url_from_error(std::string_view text);

}
