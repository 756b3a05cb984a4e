#pragma once

#include "runtime/result.h"
#include "runtime/task.h"

#include <cstddef>
#include <vector>

namespace tovix {

// Runs the tasks together and answers the index of the first one to finish;
// the others are cancelled and have unwound when this returns. They start in
// a random order, so when several could finish at once none is always
// preferred. InvalidArgument for an empty list. Put results in variables the
// tasks capture by reference (they live in the caller's frame). Tasks that
// were ready at the same moment may also have finished, and a cancelled one
// resumes with Cancelled: look at every variable, not only the first's, and
// leave those of cancelled waits empty.
Task<Result<std::size_t>> first_of(std::vector<Task<void>> tasks);

}
