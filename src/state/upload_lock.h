#pragma once

// UploadLock: admits one upload at a time. The video uploads hold its
// single permit for their whole run.

#include "runtime/semaphore.h"

namespace tovix {

class UploadLock {
public:
    Task<Result<Permit>> acquire() { return m_permit.acquire(); }
    std::optional<Permit> try_acquire() { return m_permit.try_acquire(); }

private:
    Semaphore m_permit { 1 };
};

}
