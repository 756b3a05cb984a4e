#pragma once

// The io error texts of media work. The page shows them and tests match them,
// so each is written once here.

#include "runtime/result.h"

#include <string>

namespace tovix::media {

inline constexpr char const* end_of_data_text = "failed to fill whole buffer";
inline constexpr char const* header_too_large_text = "A video header box is too large";
inline constexpr char const* never_staged_text = "That file was never staged by this app";

// "<strerror> (os error N)", the form every system failure is reported in.
std::string os_error_text(int error_number);
Error os_error(int error_number);

Error end_of_data();
Error header_too_large();

}
