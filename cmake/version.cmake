# Run at every build (not only at configure time): writes OUT, the source of util::BuildVersion(),
# with PROJECT_VERSION and the checkout's commit, so that a rebuild after `git pull` reports the
# commit it was built from. The file is rewritten only when the text changes, so an unchanged
# checkout recompiles and relinks nothing.
set(version "${PROJECT_VERSION}")
execute_process(COMMAND git describe --always --dirty
  WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE commit
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(NOT failed AND commit)
  set(version "${version}+${commit}")
endif()
set(text "// Written by cmake/version.cmake at build time.\n#include \"util/version.h\"\n\nnamespace murvale::util {\nstd::string_view BuildVersion() { return \"${version}\"; }\n}  // namespace murvale::util\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
