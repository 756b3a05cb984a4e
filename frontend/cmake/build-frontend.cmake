# Runs the npm build of the front end: installs the locked packages first when
# node_modules is missing or older than the lock, then builds into DIST with
# the revision in COMMIT_FILE and touches STAMP. Called by frontend/CMakeLists.txt with -P.

set(lock "${SOURCE_DIR}/package-lock.json")
set(installed "${SOURCE_DIR}/node_modules/.tovix-lock")

set(need_install TRUE)
if(EXISTS "${installed}")
  file(SHA256 "${lock}" lock_hash)
  file(SHA256 "${installed}" installed_hash)
  if(lock_hash STREQUAL installed_hash)
    set(need_install FALSE)
  endif()
endif()

if(need_install)
  message(STATUS "npm ci in ${SOURCE_DIR}")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${SOURCE_DIR}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${SOURCE_DIR}")
  endif()
  file(COPY_FILE "${lock}" "${installed}")
endif()

# The revision the program answers too; the page build takes it as it is.
file(STRINGS "${COMMIT_FILE}" commit LIMIT_COUNT 1)

execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "TOVIX_FRONTEND_OUT=${DIST}" "TOVIX_BUILD_COMMIT=${commit}"
    "${NPM}" run --silent build
  WORKING_DIRECTORY "${SOURCE_DIR}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the front end build failed")
endif()
file(TOUCH "${STAMP}")
