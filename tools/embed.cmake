# Build-time inputs compiled into the program: the page files (Brotli-compressed table) and the
# application configuration. Included from the top-level CMakeLists.txt after tervia_core exists.
#
# The page table is set up at the end of the top-level directory, so a later include may point it at built
# pages: set TERVIA_PAGES_DIR to the folder and TERVIA_PAGES_DEPENDS to the file (e.g. a stamp) or target
# that produces it.

set(TERVIA_PAGES_DIR "${CMAKE_SOURCE_DIR}/src/shell/placeholder_pages" CACHE PATH
    "Folder of built page files compiled into the program")
set(TERVIA_UPDATER_ENDPOINT "" CACHE STRING
    "Update endpoint (with {{target}}, {{arch}}, {{current_version}}); empty keeps app.config.json's")
set(TERVIA_UPDATER_PUBKEY "" CACHE STRING
    "Base64 minisign public key that updates must be signed with; empty keeps app.config.json's")

add_executable(tervia_embed ${CMAKE_SOURCE_DIR}/tools/tervia_embed.cpp)
pkg_check_modules(EMBED_DEPS REQUIRED IMPORTED_TARGET libbrotlienc)
target_link_libraries(tervia_embed PRIVATE PkgConfig::EMBED_DEPS)

set(TERVIA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

function(tervia_add_page_table)
  # Tells the end-to-end checks which pages the program carries.
  file(WRITE ${TERVIA_GENERATED_DIR}/pages_dir.txt "${TERVIA_PAGES_DIR}\n")
  # Re-run whenever the producer of the folder ran, or else whenever a page file is added, removed or
  # changed. A produced folder is not globbed: its file names change with every build.
  set(page_files)
  if(NOT TERVIA_PAGES_DEPENDS)
    file(GLOB_RECURSE page_files CONFIGURE_DEPENDS ${TERVIA_PAGES_DIR}/*)
  endif()
  add_custom_command(
    OUTPUT ${TERVIA_GENERATED_DIR}/page_table.cpp
    COMMAND tervia_embed pages ${TERVIA_PAGES_DIR} ${TERVIA_GENERATED_DIR}/page_table.cpp
    DEPENDS tervia_embed ${page_files} ${TERVIA_PAGES_DEPENDS}
    COMMENT "Compressing page files from ${TERVIA_PAGES_DIR}"
    VERBATIM)
  target_sources(tervia_core PRIVATE ${TERVIA_GENERATED_DIR}/page_table.cpp)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tervia_add_page_table)

set(TERVIA_CONFIG_ARGS)
if(TERVIA_UPDATER_ENDPOINT)
  list(APPEND TERVIA_CONFIG_ARGS --endpoint ${TERVIA_UPDATER_ENDPOINT})
endif()
if(TERVIA_UPDATER_PUBKEY)
  list(APPEND TERVIA_CONFIG_ARGS --pubkey ${TERVIA_UPDATER_PUBKEY})
endif()
add_custom_command(
  OUTPUT ${TERVIA_GENERATED_DIR}/app_config_data.cpp
  COMMAND tervia_embed config ${CMAKE_SOURCE_DIR}/app.config.json ${TERVIA_GENERATED_DIR}/app_config_data.cpp
          ${TERVIA_CONFIG_ARGS}
  DEPENDS tervia_embed ${CMAKE_SOURCE_DIR}/app.config.json
  COMMENT "Embedding app.config.json"
  VERBATIM)

target_sources(tervia_core PRIVATE ${TERVIA_GENERATED_DIR}/app_config_data.cpp)
