# Builds the web front end (frontend/, TypeScript with Vite from npm packages) and compiles it
# into the program as a Brotli-compressed asset table with the SHA-256 hashes of its scripts:
# the library quorlen_frontend_assets defines quorlen::config::embedded_front_end_assets().
find_program(QUORLEN_NPM npm)
find_program(QUORLEN_NODE node)
if(NOT QUORLEN_NPM OR NOT QUORLEN_NODE)
  message(FATAL_ERROR "Node.js and npm are needed to build the front end in frontend/ "
                      "but were not found. Run scripts/setup.sh (or install nodejs and npm) and configure again.")
endif()

set(QUORLEN_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(QUORLEN_FRONTEND_OUT ${CMAKE_BINARY_DIR}/frontend)
set(QUORLEN_FRONTEND_DIST ${QUORLEN_FRONTEND_OUT}/dist)

add_executable(quorlen_embed_assets ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cpp)
target_link_libraries(quorlen_embed_assets PRIVATE quorlen_config PkgConfig::BROTLI)

# npm ci from the committed lock file, again whenever the lock file changes.
add_custom_command(
  OUTPUT ${QUORLEN_FRONTEND_OUT}/npm-ci.stamp
  COMMAND ${QUORLEN_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${QUORLEN_FRONTEND_OUT}/npm-ci.stamp
  DEPENDS ${QUORLEN_FRONTEND_DIR}/package-lock.json ${QUORLEN_FRONTEND_DIR}/package.json
  WORKING_DIRECTORY ${QUORLEN_FRONTEND_DIR}
  COMMENT "Installing the front end's npm packages"
  VERBATIM)

file(GLOB_RECURSE quorlen_frontend_sources CONFIGURE_DEPENDS
  ${QUORLEN_FRONTEND_DIR}/src/* ${QUORLEN_FRONTEND_DIR}/public/*)
add_custom_command(
  OUTPUT ${QUORLEN_FRONTEND_OUT}/build.stamp
  COMMAND ${QUORLEN_NPM} run --silent build -- --outDir ${QUORLEN_FRONTEND_DIST} --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${QUORLEN_FRONTEND_OUT}/build.stamp
  DEPENDS ${QUORLEN_FRONTEND_OUT}/npm-ci.stamp ${quorlen_frontend_sources}
    ${QUORLEN_FRONTEND_DIR}/index.html ${QUORLEN_FRONTEND_DIR}/vite.config.ts ${QUORLEN_FRONTEND_DIR}/tsconfig.json
  WORKING_DIRECTORY ${QUORLEN_FRONTEND_DIR}
  COMMENT "Building the front end"
  VERBATIM)

set(quorlen_assets_cpp ${QUORLEN_FRONTEND_OUT}/embedded_assets.cpp)
set(quorlen_assets_bin ${QUORLEN_FRONTEND_OUT}/embedded_assets.bin)
add_custom_command(
  OUTPUT ${quorlen_assets_cpp} ${quorlen_assets_bin}
  COMMAND quorlen_embed_assets ${QUORLEN_FRONTEND_DIST} ${quorlen_assets_cpp} ${quorlen_assets_bin}
  DEPENDS quorlen_embed_assets ${QUORLEN_FRONTEND_OUT}/build.stamp
  COMMENT "Compressing the front end into the asset table"
  VERBATIM)

add_library(quorlen_frontend_assets STATIC ${quorlen_assets_cpp})
set_source_files_properties(${quorlen_assets_cpp} PROPERTIES OBJECT_DEPENDS ${quorlen_assets_bin})
target_link_libraries(quorlen_frontend_assets PUBLIC quorlen_config)
target_include_directories(quorlen_frontend_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
