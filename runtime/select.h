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
// tasks capture by reference (they live in the caller's frame).
Task<Result<std::size_t>> first_of(std::vector<Task<void>> tasks);

}
