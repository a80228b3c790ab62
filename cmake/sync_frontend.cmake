# Copies the front end's sources into the build folder's private copy, where
# npm ci installed node_modules. Run as: cmake -DSRC=<frontend> -DDST=<copy> -P.
# The source folders are replaced whole so that a deleted source file does not
# linger in the copy (and in the bundle).
foreach(dir src public build)
  file(REMOVE_RECURSE ${DST}/${dir})
  if(EXISTS ${SRC}/${dir})
    file(COPY ${SRC}/${dir} DESTINATION ${DST})
  endif()
endforeach()
file(COPY ${SRC}/index-pavlet.html ${SRC}/vite.config.ts ${SRC}/tsconfig.json ${SRC}/package.json
  DESTINATION ${DST})
