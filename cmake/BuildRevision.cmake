# Writes the source file that names the build's source revision: "git describe"
# of SOURCE_DIR, REVISION when given (a build from an exported tree), or
# "unknown" when neither is available. Run with cmake -P at every build; the
# file is rewritten only when the text changes, so nothing relinks needlessly.
#   cmake -DSOURCE_DIR=... -DOUT=... [-DREVISION=...] -P BuildRevision.cmake
if(NOT REVISION)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(
      COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --always --dirty --abbrev=12
      OUTPUT_VARIABLE REVISION
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET
      RESULT_VARIABLE git_status)
    if(NOT git_status EQUAL 0)
      set(REVISION "")
    endif()
  endif()
endif()
if(NOT REVISION)
  set(REVISION unknown)
endif()
string(REPLACE "\\" "\\\\" REVISION "${REVISION}")
string(REPLACE "\"" "\\\"" REVISION "${REVISION}")
set(text "#include \"ide/usage/build_revision.h\"\n\nnamespace tamo::ide {\n\nconst char* BuildRevision() { return \"${REVISION}\"; }\n\n}  // namespace tamo::ide\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
