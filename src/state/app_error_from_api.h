#pragma once

// How the API client's errors reach the page.

#include "src/state/app_error.h"
#include "tovix-api/src/rest/api_error.h"

namespace tovix {

// The plain conversion: texts are moved as the client wrote them; the three
// client errors the page has no kind for become Http with the client's whole
// display text.
AppError app_error_from_api(api::ApiError const& error);

}
