#pragma once

// Waits for one of the client's tasks from a blocking thread (the blocking
// pool, a test), never from a runtime worker.

#include "tovix-api/src/client/api_client.h"

namespace tovix::session {

template<typename T>
api::ApiResult<T> wait_for(api::ApiClient const& client, Task<api::ApiResult<T>> task)
{
    auto done = client.core().runtime().block_on(std::move(task));
    if (!done)
        return std::unexpected(api::ApiError::http(done.error().message()));
    return std::move(*done);
}

inline void wait_for(api::ApiClient const& client, Task<void> task) { (void)client.core().runtime().block_on(std::move(task)); }

inline bool wait_for(api::ApiClient const& client, Task<bool> task)
{
    auto done = client.core().runtime().block_on(std::move(task));
    return done && *done;
}

}
