#pragma once

// Paths a native suite needs (programs of the build, fixtures, helper
// scripts) come with its environment, set where tovix_add_gtest registers it
// (ENVIRONMENT), rather than compiled in: objects then name no folder of one
// checkout, and every clone shares them through the compiler cache.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tovix::test_support {

inline std::string test_path(char const* variable)
{
    char const* value = std::getenv(variable);
    if (!value || !*value) {
        std::fprintf(stderr, "%s is not set: run this suite through ctest\n", variable);
        std::abort();
    }
    return value;
}

}
