# Records the revision the program and its front end are built from: the
# first 7 lower-case hexadecimal digits of SOURCE_DIR's git HEAD, or
# "0000000" without git. Run at every build by TovixSettings.cmake (-P);
# each output is rewritten only when its text changes, so an unchanged
# revision rebuilds nothing.
#   GIT       the git program (may be empty)
#   TEMPLATE  build_commit.cpp.in
#   OUT_CPP   the program's generated source
#   OUT_TEXT  the revision alone, for the page build

set(TOVIX_COMMIT_HASH "0000000")
if(GIT)
  execute_process(COMMAND "${GIT}" rev-parse HEAD
    WORKING_DIRECTORY "${SOURCE_DIR}"
    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]")
    string(SUBSTRING "${head}" 0 7 TOVIX_COMMIT_HASH)
  endif()
endif()

configure_file("${TEMPLATE}" "${OUT_CPP}" @ONLY)
file(CONFIGURE OUTPUT "${OUT_TEXT}" CONTENT "${TOVIX_COMMIT_HASH}\n")
