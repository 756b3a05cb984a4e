#pragma once

// Writes every byte to a descriptor, retrying interrupted and short writes.

#include "src/media/big_endian.h"

#include "runtime/result.h"

namespace tovix::media {

// A write that takes nothing fails with "failed to write whole buffer".
[[nodiscard]] Result<> write_all(int fd, ByteView bytes);

}
