# Native tests: GoogleTest binaries registered with CTest. Every test process
# runs through scripts/test-env, which gives it its own session keyring and a
# private D-Bus session bus.

option(TOVIX_BUILD_TESTS "Build the test suites" ON)
if(TOVIX_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  find_package(CURL REQUIRED)
  find_package(nlohmann_json REQUIRED)
endif()

set(TOVIX_TEST_ENV "${PROJECT_SOURCE_DIR}/scripts/test-env")

# Test sources compile at -O1 in the test build: they are a large part of a
# cold build, coroutine-heavy suites most of all (ws_commands_test.cpp: 30 s
# at -O2 -g, 17 s at -O1 -g1), and what they test is the libraries, which
# keep the build type's optimisation and so still share their objects with
# the demo and release builds through ccache. The sanitizer builds already
# compile everything lower. (Target options follow the directory's and win.)
if(NOT TOVIX_ASAN AND NOT TOVIX_TSAN)
  set(TOVIX_TEST_SOURCE_OPTIONS -O1)
endif()
# Where the "fake_service" fixture keeps its state file, certificates and log.
set(TOVIX_FAKE_SERVICE_DIR "${CMAKE_BINARY_DIR}/fake-service")

# tovix_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#                 [ENVIRONMENT <NAME=value...>] [DEPENDS <targets...>]
#                 [SANITIZE | ASAN] [FAKE_SERVICE] [DISPLAY] [KEYRING])
# SANITIZE also runs the suite in the ASan+UBSan and TSan builds; use it for
# code that runs concurrently. ASAN runs it in the ASan+UBSan build only; use
# it for code that parses outside bytes on one thread, where ThreadSanitizer
# has nothing to find (and the TSan build then need not compile it).
# FAKE_SERVICE runs the suite against the fake service fixture
# (tests/fake-service/README.md). DISPLAY gives every test process its own
# Xvfb display (scripts/with-display).
# KEYRING makes suites that store records in the kernel key store take turns.
# ENVIRONMENT is how the suite learns the paths it needs (programs of the
# build, fixtures, scripts; tests/native/test_environment.h reads them): a
# path compiled in would make the suite's objects differ from clone to clone,
# and miss the compiler cache in every new one. DEPENDS are the targets the
# suite runs; pass them here rather than on the target afterwards, because
# builds without tests (demo, release) create no suite target at all.
function(tovix_add_gtest name)
  if(NOT TOVIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SANITIZE;ASAN;FAKE_SERVICE;DISPLAY;KEYRING" "" "SOURCES;LIBS;LABELS;ENVIRONMENT;DEPENDS" ${ARGN})
  if(ARG_SANITIZE OR (ARG_ASAN AND NOT TOVIX_TSAN))
    list(APPEND ARG_LABELS sanitize)
    set_property(GLOBAL APPEND PROPERTY TOVIX_SANITIZED_TESTS ${name})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TOVIX_TEST_SOURCE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  set(fixture_properties)
  set(resource_locks)
  if(ARG_FAKE_SERVICE)
    # One shared service: suites that script it take turns.
    target_link_libraries(${name} PRIVATE CURL::libcurl nlohmann_json::nlohmann_json)
    set(fixture_properties FIXTURES_REQUIRED fake_service)
    list(APPEND ARG_ENVIRONMENT "TOVIX_FAKE_SERVICE_STATE=${TOVIX_FAKE_SERVICE_DIR}/state.json")
    list(APPEND resource_locks fake_service)
  endif()
  # The environment goes through env(1) in the emulator, not CTest's
  # ENVIRONMENT property, which test discovery cannot pass as a list.
  set(emulator "${TOVIX_TEST_ENV}")
  if(ARG_ENVIRONMENT)
    list(APPEND emulator env ${ARG_ENVIRONMENT})
  endif()
  if(ARG_DISPLAY)
    list(APPEND emulator "${PROJECT_SOURCE_DIR}/scripts/with-display")
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  if(ARG_KEYRING)
    # Every test process has its own session keyring, but the records live
    # in the one user keyring of the uid: suites that store records take turns.
    list(APPEND resource_locks kernel_keyring)
  endif()
  if(resource_locks)
    list(APPEND fixture_properties RESOURCE_LOCK "${resource_locks}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${fixture_properties} LABELS "${ARG_LABELS};native"
    DISCOVERY_TIMEOUT 60)
endfunction()

# tovix_add_fuzz(<name> SOURCES <files...> LIBS <targets...> [RUNS <n>])
# A fuzz entry point (LLVMFuzzerTestOneInput) linked with our mutation runner
# (tests/fuzz/fuzz_runner.cpp) and run over its seed corpus, the folder
# corpus/<name> beside the entry point, then RUNS mutated inputs (default
# 20000; slow readers pass fewer). Built only through the fuzz_targets target, which the ASan+UBSan
# build builds for the fuzz lane; the tests carry the "fuzz" label.
function(tovix_add_fuzz name)
  if(NOT TOVIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_RUNS)
    set(ARG_RUNS 20000)
  endif()
  if(NOT TARGET tovix_fuzz_runner)
    add_library(tovix_fuzz_runner OBJECT EXCLUDE_FROM_ALL "${PROJECT_SOURCE_DIR}/tests/fuzz/fuzz_runner.cpp")
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES} $<TARGET_OBJECTS:tovix_fuzz_runner>)
  target_compile_options(${name} PRIVATE ${TOVIX_TEST_SOURCE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  add_test(NAME ${name} COMMAND ${name} "${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}" ${ARG_RUNS})
  set_tests_properties(${name} PROPERTIES LABELS "fuzz" TIMEOUT 300)
  set_property(GLOBAL APPEND PROPERTY TOVIX_FUZZ_TARGETS ${name})
endfunction()

# Called once at the end of the top-level CMakeLists: the targets that the
# sanitizer builds build.
function(tovix_finish_testing)
  get_property(sanitized GLOBAL PROPERTY TOVIX_SANITIZED_TESTS)
  add_custom_target(sanitized_tests)
  if(sanitized)
    add_dependencies(sanitized_tests ${sanitized})
  endif()
  get_property(fuzzers GLOBAL PROPERTY TOVIX_FUZZ_TARGETS)
  add_custom_target(fuzz_targets)
  if(fuzzers)
    add_dependencies(fuzz_targets ${fuzzers})
  endif()
endfunction()
