/*
 * Loops over write(2), moving an offset on by what each call took, so a short write resumes at the
 * first unwritten byte.
 */
#include "src/media/write_all.h"

#include "src/media/media_error.h"

#include <cerrno>
#include <unistd.h>

namespace tovix::media {

Result<> write_all(int fd, ByteView bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(os_error(errno));
        }
        // Without this, a zero return would loop forever.
        if (n == 0)
            return fail(Error::io("failed to write whole buffer"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}
