/*
 * Maps errno values to Error codes paired with one shared text format, and builds the two
 * fixed-text errors of media parsing.
 */
#include "src/media/media_error.h"

#include <cstring>
#include <fmt/format.h>

namespace tovix::media {

std::string os_error_text(int error_number)
{
    return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

Error os_error(int error_number)
{
    // Errno values outside these three become Io; the text still carries their number.
    auto code = error_number == ENOENT ? Error::Code::NotFound
        : error_number == EEXIST       ? Error::Code::AlreadyExists
        : error_number == EACCES       ? Error::Code::PermissionDenied
                                       : Error::Code::Io;
    return { code, os_error_text(error_number) };
}

Error end_of_data()
{
    return Error::io(end_of_data_text);
}

Error header_too_large()
{
    return Error::invalid_argument(header_too_large_text);
}

}
