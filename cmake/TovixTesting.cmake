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
# Where the "fake_service" fixture keeps its state file, certificates and log.
set(TOVIX_FAKE_SERVICE_DIR "${CMAKE_BINARY_DIR}/fake-service")

# tovix_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [SANITIZE] [FAKE_SERVICE] [DISPLAY] [KEYRING])
# SANITIZE also runs the suite in the ASan+UBSan and TSan builds; use it for
# code that is concurrent or parses outside bytes. FAKE_SERVICE runs the suite
# against the fake service fixture (tests/fake-service/README.md). DISPLAY
# gives every test process its own Xvfb display (scripts/with-display).
# KEYRING makes suites that store records in the kernel key store take turns.
function(tovix_add_gtest name)
  if(NOT TOVIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SANITIZE;FAKE_SERVICE;DISPLAY;KEYRING" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(ARG_SANITIZE)
    list(APPEND ARG_LABELS sanitize)
    set_property(GLOBAL APPEND PROPERTY TOVIX_SANITIZED_TESTS ${name})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(emulator "${TOVIX_TEST_ENV}")
  if(ARG_DISPLAY)
    list(APPEND emulator "${PROJECT_SOURCE_DIR}/scripts/with-display")
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  set(fixture_properties)
  set(resource_locks)
  if(ARG_FAKE_SERVICE)
    # One shared service: suites that script it take turns.
    target_link_libraries(${name} PRIVATE CURL::libcurl nlohmann_json::nlohmann_json)
    target_compile_definitions(${name} PRIVATE
      TOVIX_FAKE_SERVICE_STATE_FILE="${TOVIX_FAKE_SERVICE_DIR}/state.json")
    set(fixture_properties FIXTURES_REQUIRED fake_service)
    list(APPEND resource_locks fake_service)
  endif()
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

# Called once at the end of the top-level CMakeLists: the target that the
# sanitizer builds build.
function(tovix_finish_testing)
  get_property(sanitized GLOBAL PROPERTY TOVIX_SANITIZED_TESTS)
  add_custom_target(sanitized_tests)
  if(sanitized)
    add_dependencies(sanitized_tests ${sanitized})
  endif()
endfunction()
