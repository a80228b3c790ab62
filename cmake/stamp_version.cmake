# Writes OUT with the version and the commit of the tree at SRC; a build
# outside git gets forty zeros. The file is rewritten only when it changes.
execute_process(COMMAND git -C ${SRC} rev-parse HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()
set(content "#include \"platform/pavlet/version.h\"\n\nnamespace pavlet {\nconst char* const Version = \"${VERSION}\";\nconst char* const CommitHash = \"${commit}\";\n}  // namespace pavlet\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUT} "${content}")
endif()
