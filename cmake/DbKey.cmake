# The database key is a build setting; scanner and tool are built with the same values.
set(QUOLM_DB_KEY "quolm-signature-db-2026" CACHE STRING
    "Keystream key of the signature database format (23 printable ASCII characters)")
set(QUOLM_DB_KEY_SEPARATOR "#" CACHE STRING
    "Separator between key and block number in the keystream (one printable ASCII character)")

string(LENGTH "${QUOLM_DB_KEY}" _key_length)
if(NOT _key_length EQUAL 23 OR NOT QUOLM_DB_KEY MATCHES "^[ -~]+$")
  message(FATAL_ERROR "QUOLM_DB_KEY must be exactly 23 printable ASCII characters "
                      "(got ${_key_length} characters: '${QUOLM_DB_KEY}').")
endif()
string(LENGTH "${QUOLM_DB_KEY_SEPARATOR}" _separator_length)
if(NOT _separator_length EQUAL 1 OR NOT QUOLM_DB_KEY_SEPARATOR MATCHES "^[ -~]$")
  message(FATAL_ERROR "QUOLM_DB_KEY_SEPARATOR must be one printable ASCII character "
                      "(got '${QUOLM_DB_KEY_SEPARATOR}').")
endif()

# Hex escapes in separate literals, so that quotes or backslashes in the key need no care.
function(_quolm_c_literal text out_var)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\"\\\\x\\1\" " literal "${hex}")
  set(${out_var} "${literal}" PARENT_SCOPE)
endfunction()
_quolm_c_literal("${QUOLM_DB_KEY}" QUOLM_DB_KEY_LITERAL)
string(HEX "${QUOLM_DB_KEY_SEPARATOR}" _separator_hex)
set(QUOLM_DB_KEY_SEPARATOR_LITERAL "'\\x${_separator_hex}'")
configure_file(${PROJECT_SOURCE_DIR}/src/mwdb/db_key.h.in
               ${PROJECT_BINARY_DIR}/generated/mwdb/db_key.h @ONLY)
