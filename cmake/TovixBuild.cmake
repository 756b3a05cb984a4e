# Compiler, warnings, sanitizers and the build-time service origin.

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra)

option(TOVIX_ASAN "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TOVIX_TSAN "Build with ThreadSanitizer" OFF)
if(TOVIX_ASAN AND TOVIX_TSAN)
  message(FATAL_ERROR "TOVIX_ASAN and TOVIX_TSAN cannot be combined")
endif()
# GCC 12's flow analysis reports false maybe-uninitialized warnings in
# instrumented code; the normal build keeps the warning.
if(TOVIX_ASAN OR TOVIX_TSAN)
  add_compile_options(-Wno-maybe-uninitialized)
endif()
# Compile time is most of a CI run on two cores; these were chosen by timing
# the heaviest source (tovix-api/src/ws/ws_connection.cpp, Beast's websocket
# stack in coroutines), six compiles at a time:
#   -O2 -g 87 s, -O2 -g1 61 s; ASan+UBSan -O2 -g 370 s, -O1 -g1 220 s;
#   TSan -O2 -g 138 s, -O1 -g1 59 s.
# Line tables (-g1) keep file and line in backtraces, debuggers and sanitizer
# reports. The sanitizer builds compile at -O1 (UBSan's checks are what makes
# optimising expensive). Not -Og, though it halves that again: GCC 12
# miscompiles coroutines there (a reference parameter read as garbage in the
# streamed-upload tests). Later options win over the build type's -O2 -g.
option(TOVIX_FULL_DEBUG_INFO "Full debug information (-g) instead of line tables" OFF)
if(NOT TOVIX_FULL_DEBUG_INFO)
  add_compile_options(-g1)
endif()
if(TOVIX_ASAN OR TOVIX_TSAN)
  add_compile_options(-O1)
endif()
if(TOVIX_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TOVIX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Test and demo builds point the program at the local fake service. A release
# build leaves this empty: it then has no origin override at all, neither
# compiled in nor read from the environment.
set(TOVIX_SERVICE_ORIGIN "" CACHE STRING
  "Test/demo builds only: origin of the service (e.g. https://127.0.0.1:8443)")
if(TOVIX_SERVICE_ORIGIN)
  set(TOVIX_TEST_BUILD ON)
else()
  set(TOVIX_TEST_BUILD OFF)
endif()

find_package(PkgConfig REQUIRED)

# The sanitizer builds test native code only and skip the npm build.
option(TOVIX_BUILD_FRONTEND "Build the web front end through npm" ON)

# The 7-character revision the program and its front end are built from.
find_package(Git QUIET)
set(TOVIX_COMMIT_HASH "0000000")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _commit_rc)
  if(_commit_rc EQUAL 0 AND _commit MATCHES "^[0-9a-f]+$")
    set(TOVIX_COMMIT_HASH "${_commit}")
  endif()
endif()

