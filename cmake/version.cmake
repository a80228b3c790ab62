# Stamps Version and CommitHash into a small generated source. The commit is
# read at build time, so a new commit re-stamps without re-running CMake.
set(PAVLET_VERSION "3.2.1")
set(PAVLET_VERSION_CPP ${CMAKE_BINARY_DIR}/generated/version.cpp)
add_custom_target(pavlet_version_stamp
  COMMAND ${CMAKE_COMMAND} -DSRC=${PROJECT_SOURCE_DIR} -DOUT=${PAVLET_VERSION_CPP}
          -DVERSION=${PAVLET_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/stamp_version.cmake
  BYPRODUCTS ${PAVLET_VERSION_CPP}
  COMMENT "Stamping version")
add_library(pavlet_version STATIC ${PAVLET_VERSION_CPP})
add_dependencies(pavlet_version pavlet_version_stamp)
target_include_directories(pavlet_version PUBLIC ${PROJECT_SOURCE_DIR})
