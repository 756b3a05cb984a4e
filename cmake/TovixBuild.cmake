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

# Unity builds: the C++ sources of each target are compiled in batches, so the
# large headers (Asio, Beast, GoogleTest, nlohmann-json, GTK) are parsed once
# per batch instead of once per source (four test sources: 51 s apart, 22 s
# as one batch). Names local to a source (static functions, anonymous
# namespaces) must then be unique within its target. The batch files include
# each source by its path relative to the batch file, so that two clones of
# the repository produce the same batches and share the compiler cache
# (CMake's own unity build writes absolute paths, which defeats that).
# TOVIX_UNITY_BUILD=OFF compiles source by source, for finding a clash or for
# tools that read one source at a time.
option(TOVIX_UNITY_BUILD "Compile each target's sources in batches" ON)
set(TOVIX_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")
if(TOVIX_UNITY_BUILD)
  # A type from an anonymous namespace in an included source counts as one
  # from a header to GCC; in a batch that is what every source is.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# The absolute path of a source that goes into a batch, or nothing: a source
# stays out if it is generated or has options of its own (those would apply to
# the whole batch).
function(_tovix_unity_batch_path out target_dir source)
  set(${out} "" PARENT_SCOPE)
  if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(cpp|cc)$")
    return()
  endif()
  cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${target_dir}" NORMALIZE OUTPUT_VARIABLE path)
  cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE in_tree)
  cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE in_build)
  if(NOT in_tree OR in_build)
    return()
  endif()
  foreach(property GENERATED COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS OBJECT_DEPENDS SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(value "${path}" DIRECTORY "${target_dir}" ${property})
    if(value)
      return()
    endif()
  endforeach()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

function(_tovix_unity_target target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(target_dir ${target} SOURCE_DIR)
  set(batched)
  set(kept)
  foreach(source IN LISTS sources)
    _tovix_unity_batch_path(path "${target_dir}" "${source}")
    if(path)
      list(APPEND batched "${path}")
    else()
      list(APPEND kept "${source}")
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(unity_dir "${PROJECT_BINARY_DIR}/unity")
  set(index 0)
  set(in_batch 0)
  set(content "")
  set(batches)
  foreach(path IN LISTS batched)
    file(RELATIVE_PATH relative "${unity_dir}" "${path}")
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL TOVIX_UNITY_BATCH_SIZE)
      list(APPEND batches "${content}")
      set(content "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    list(APPEND batches "${content}")
  endif()
  set(files)
  foreach(content IN LISTS batches)
    set(file "${unity_dir}/${target}_${index}.cpp")
    # Rewritten only when it changes, so a configure run rebuilds nothing.
    set(old "")
    if(EXISTS "${file}")
      file(READ "${file}" old)
    endif()
    if(NOT old STREQUAL content)
      file(WRITE "${file}" "${content}")
    endif()
    list(APPEND files "${file}")
    math(EXPR index "${index} + 1")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${files})
endfunction()

# Called once at the end of the top-level CMakeLists, when every target exists.
function(tovix_unity_batches)
  if(NOT TOVIX_UNITY_BUILD)
    return()
  endif()
  set(pending "${PROJECT_SOURCE_DIR}")
  while(pending)
    list(POP_FRONT pending dir)
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      _tovix_unity_target(${target})
    endforeach()
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
  endwhile()
endfunction()
