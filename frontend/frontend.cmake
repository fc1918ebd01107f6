# The web front end: built with npm into the build folder (so presets never share an output), then
# compressed into the program by the page-table generator. Included from the top-level CMakeLists.txt.
find_program(TERVIA_NPM npm REQUIRED)
find_program(TERVIA_NODE node REQUIRED)

set(TERVIA_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(TERVIA_FRONTEND_DIST ${CMAKE_BINARY_DIR}/frontend-dist)
set(TERVIA_FRONTEND_STAMP ${CMAKE_BINARY_DIR}/frontend-dist.stamp)

file(GLOB_RECURSE TERVIA_FRONTEND_SOURCES CONFIGURE_DEPENDS
  ${TERVIA_FRONTEND_DIR}/src/* ${TERVIA_FRONTEND_DIR}/public/*)
add_custom_command(
  OUTPUT ${TERVIA_FRONTEND_STAMP}
  COMMAND ${TERVIA_NPM} run --silent build -- --outDir ${TERVIA_FRONTEND_DIST} --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${TERVIA_FRONTEND_STAMP}
  DEPENDS ${TERVIA_FRONTEND_SOURCES}
          ${TERVIA_FRONTEND_DIR}/index.html ${TERVIA_FRONTEND_DIR}/package.json
          ${TERVIA_FRONTEND_DIR}/package-lock.json ${TERVIA_FRONTEND_DIR}/vite.config.ts
          ${TERVIA_FRONTEND_DIR}/tsconfig.json ${TERVIA_FRONTEND_DIR}/tsconfig.app.json
          ${TERVIA_FRONTEND_DIR}/tsconfig.node.json
  WORKING_DIRECTORY ${TERVIA_FRONTEND_DIR}
  COMMENT "Building the web front end into ${TERVIA_FRONTEND_DIST}"
  VERBATIM)
add_custom_target(tervia_frontend ALL DEPENDS ${TERVIA_FRONTEND_STAMP})

# The program carries these pages (instead of the shell's placeholder page): the page table is generated
# after the front-end build, and again whenever it runs.
set(TERVIA_PAGES_DIR ${TERVIA_FRONTEND_DIST})
set(TERVIA_PAGES_DEPENDS tervia_frontend ${TERVIA_FRONTEND_STAMP})

if(TERVIA_BUILD_TESTS)
  add_test(NAME frontend.unit COMMAND ${TERVIA_NPM} run --silent test:unit WORKING_DIRECTORY ${TERVIA_FRONTEND_DIR})
  add_test(NAME frontend.browser COMMAND ${TERVIA_NODE} ${TERVIA_FRONTEND_DIR}/tests/browser/run.mjs
           WORKING_DIRECTORY ${TERVIA_FRONTEND_DIR})
  set_tests_properties(frontend.unit frontend.browser PROPERTIES LABELS frontend TIMEOUT 300)
  set_tests_properties(frontend.browser PROPERTIES ENVIRONMENT
    "TERVIA_PAGES_DIST=${TERVIA_FRONTEND_DIST};TERVIA_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots/frontend")
endif()
