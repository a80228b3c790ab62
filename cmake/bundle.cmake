# The console bundle, embedded into the program.
#
# npm ci and vite build run in a private copy of frontend/ inside the build
# folder, so that several build folders (presets, developers) never share one
# node_modules or one dist. bundle_gen then turns dist/ into a C++ table of
# gzip-compressed files, compiled into the library pavlet_bundle_data.
#
# PAVLET_FRONTEND_DIST names an already built console folder to embed instead;
# then neither node nor npm is needed.

set(PAVLET_FRONTEND_DIST "" CACHE PATH "A built console folder to embed instead of building frontend/")

# The compression itself is shared with the Bundle class (gzip_member.cpp).
add_executable(pavlet_bundle_gen platform/pavlet/bundle/gen/bundle_gen.cpp
  platform/pavlet/bundle/gzip_member.cpp)
target_include_directories(pavlet_bundle_gen PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(pavlet_bundle_gen PRIVATE ZLIB::ZLIB)

set(PAVLET_BUNDLE_CPP ${CMAKE_BINARY_DIR}/generated/bundle_data.cpp)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)

if(PAVLET_FRONTEND_DIST)
  file(GLOB_RECURSE dist_files CONFIGURE_DEPENDS ${PAVLET_FRONTEND_DIST}/*)
  add_custom_command(OUTPUT ${PAVLET_BUNDLE_CPP}
    COMMAND pavlet_bundle_gen ${PAVLET_FRONTEND_DIST} ${PAVLET_BUNDLE_CPP}
    DEPENDS ${dist_files} pavlet_bundle_gen
    COMMENT "Embedding the console from ${PAVLET_FRONTEND_DIST}"
    VERBATIM)
else()
  find_program(PAVLET_NODE node)
  find_program(PAVLET_NPM npm)
  if(NOT PAVLET_NODE OR NOT PAVLET_NPM)
    message(FATAL_ERROR "node and npm are needed to build the console: run scripts/setup")
  endif()
  execute_process(COMMAND ${PAVLET_NODE} --version OUTPUT_VARIABLE node_version
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "^v" "" node_version "${node_version}")
  # Vite 8's own floor.
  if(node_version VERSION_LESS 20.19)
    message(FATAL_ERROR "Node.js ${node_version} cannot build the console: 20.19 or later is needed")
  endif()

  set(fe_src ${PROJECT_SOURCE_DIR}/frontend)
  set(fe_bin ${CMAKE_BINARY_DIR}/frontend)
  file(MAKE_DIRECTORY ${fe_bin})
  file(GLOB_RECURSE fe_inputs CONFIGURE_DEPENDS ${fe_src}/src/* ${fe_src}/public/* ${fe_src}/build/*)
  list(APPEND fe_inputs ${fe_src}/index-pavlet.html ${fe_src}/vite.config.ts ${fe_src}/tsconfig.json
    ${fe_src}/package.json ${PROJECT_SOURCE_DIR}/cmake/sync_frontend.cmake)

  # npm ci empties node_modules first, so the stamp lives beside it. It runs
  # again only when the package files change.
  add_custom_command(OUTPUT ${fe_bin}/npm-ci.stamp
    COMMAND ${CMAKE_COMMAND} -E copy ${fe_src}/package.json ${fe_src}/package-lock.json ${fe_bin}
    COMMAND ${PAVLET_NPM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${fe_bin}/npm-ci.stamp
    WORKING_DIRECTORY ${fe_bin}
    DEPENDS ${fe_src}/package.json ${fe_src}/package-lock.json
    COMMENT "Installing the console's packages (npm ci)"
    VERBATIM)

  add_custom_command(OUTPUT ${PAVLET_BUNDLE_CPP}
    COMMAND ${CMAKE_COMMAND} -DSRC=${fe_src} -DDST=${fe_bin} -P ${PROJECT_SOURCE_DIR}/cmake/sync_frontend.cmake
    COMMAND ${PAVLET_NODE} node_modules/vite/bin/vite.js build --logLevel warn
    COMMAND pavlet_bundle_gen ${fe_bin}/dist ${PAVLET_BUNDLE_CPP}
    WORKING_DIRECTORY ${fe_bin}
    DEPENDS ${fe_inputs} ${fe_bin}/npm-ci.stamp pavlet_bundle_gen
    COMMENT "Building the console (vite build) and embedding it"
    VERBATIM)
endif()

add_library(pavlet_bundle_data STATIC ${PAVLET_BUNDLE_CPP})
target_include_directories(pavlet_bundle_data PUBLIC ${PROJECT_SOURCE_DIR})
