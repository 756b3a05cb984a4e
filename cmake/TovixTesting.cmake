# Native tests: GoogleTest binaries registered with CTest. Every test process
# runs through scripts/test-env, which gives it its own session keyring and a
# private D-Bus session bus.

option(TOVIX_BUILD_TESTS "Build the test suites" ON)
if(TOVIX_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

set(TOVIX_TEST_ENV "${PROJECT_SOURCE_DIR}/scripts/test-env")

# tovix_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [SANITIZE])
# SANITIZE also runs the suite in the ASan+UBSan and TSan builds; use it for
# code that is concurrent or parses outside bytes.
function(tovix_add_gtest name)
  if(NOT TOVIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SANITIZE" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(ARG_SANITIZE)
    list(APPEND ARG_LABELS sanitize)
    set_property(GLOBAL APPEND PROPERTY TOVIX_SANITIZED_TESTS ${name})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${TOVIX_TEST_ENV}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS};native"
    DISCOVERY_TIMEOUT 60)
endfunction()

# Called once at the end of the top-level CMakeLists: the target that the
# sanitizer builds build.
function(tovix_finish_testing)
  get_property(sanitized GLOBAL PROPERTY TOVIX_SANITIZED_TESTS)
  add_custom_target(sanitized_tests)
  if(sanitized)
    add_dependencies(sanitized_tests ${sanitized})
  endif()
endfunction()
