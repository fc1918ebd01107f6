# Storage build settings: the embedded schema migrations and the legacy decryption key.

# Schema scripts are embedded byte for byte, with their SHA-384 checksums fixed at build time.
set(TERVIA_MIGRATIONS 0001_baseline)
set(_embedded "// Generated from src/services/storage/migrations: do not edit.\n#pragma once\n#include <cstdint>\n\nnamespace tervia::embedded {\n")
foreach(name ${TERVIA_MIGRATIONS})
  set(_file ${CMAKE_SOURCE_DIR}/src/services/storage/migrations/${name}.sql)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_file})
  file(READ ${_file} _hex HEX)
  file(SHA384 ${_file} _sum)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _sum_bytes "${_sum}")
  string(APPEND _embedded "inline constexpr unsigned char migration_${name}_sql[] = {${_bytes}};\n")
  string(APPEND _embedded "inline constexpr unsigned char migration_${name}_checksum[] = {${_sum_bytes}};\n")
endforeach()
string(APPEND _embedded "\n}  // namespace tervia::embedded\n")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/embedded_migrations.hpp CONTENT "${_embedded}" @ONLY)

# The key that decrypts API keys stored by earlier versions: 64 hex digits, empty (none) by default.
# Only the decryption code sees it.
set(TERVIA_LEGACY_KEY_HEX "" CACHE STRING "AES-256 key (hex) of API keys stored by earlier versions; empty for none")
if(TERVIA_LEGACY_KEY_HEX)
  string(LENGTH "${TERVIA_LEGACY_KEY_HEX}" _len)
  if(NOT _len EQUAL 64 OR NOT TERVIA_LEGACY_KEY_HEX MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "TERVIA_LEGACY_KEY_HEX must be 64 hexadecimal digits")
  endif()
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/services/secrets/encryption.cpp
    PROPERTIES COMPILE_DEFINITIONS "TERVIA_LEGACY_KEY_HEX=\"${TERVIA_LEGACY_KEY_HEX}\"")
endif()
