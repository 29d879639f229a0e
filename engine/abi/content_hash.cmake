# Derives the bridge content hash from the schema files and writes it into a header.
# Inputs: OUTPUT (header path), INPUTS (files separated by "|").
string(REPLACE "|" ";" INPUTS "${INPUTS}")
set(_all "")
foreach(_file IN LISTS INPUTS)
  file(READ "${_file}" _text)
  string(APPEND _all "${_text}")
endforeach()
string(SHA256 _digest "${_all}")
string(SUBSTRING "${_digest}" 0 8 _hash)
set(_content "/* Generated from the bridge schema; do not edit. */
#ifndef WEND_BRIDGE_CONTENT_HASH_H
#define WEND_BRIDGE_CONTENT_HASH_H
#define WEND_BRIDGE_CONTENT_HASH 0x${_hash}u
#endif
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" _old)
endif()
if(NOT "${_old}" STREQUAL "${_content}")
  file(WRITE "${OUTPUT}" "${_content}")
endif()
