# Writes startup/version.h from version.h.in, run at every build (cmake -P) so that the banner
# names the commit the binary was built from even when the tree was configured at an older one.
# configure_file leaves the header untouched when nothing in it changed, so nothing rebuilds.
#   -DSOURCE_DIR= -DIN= -DOUT= -DPROJECT_VERSION= -DCMAKE_CXX_COMPILER_ID=
#   -DCMAKE_CXX_COMPILER_VERSION= -DCMAKE_SYSTEM_PROCESSOR=
execute_process(COMMAND git rev-parse --short=12 HEAD
                WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE DUSKVALE_GIT_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE git_result)
if(NOT git_result EQUAL 0 OR DUSKVALE_GIT_REVISION STREQUAL "")
  set(DUSKVALE_GIT_REVISION "unknown")
endif()
configure_file(${IN} ${OUT} @ONLY)
