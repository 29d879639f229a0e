# Run by cmake --install, twice: with WENDRO_RECORD_STEP "begin" before anything is installed, and
# "end" after everything. Together they leave <prefix>/<private libdir>/install-record, which
# uninstall.sh beside it reads: every file this install put below the prefix with its SHA-256,
# and every folder it had to make. Paths are relative to the prefix, so the tree can move.
#
# Record lines, one per entry, folders deepest first:
#   file <sha256> <path>
#   folder - <path>
# Set by the install rule that includes this script: WENDRO_RECORD_FOLDERS (every folder below the
# prefix that the install rules write into) and WENDRO_RECORD_LIBDIR.
cmake_policy(VERSION 3.25)

set(_wendro_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(_wendro_record "${_wendro_root}/${WENDRO_RECORD_LIBDIR}/install-record")

if(WENDRO_RECORD_STEP STREQUAL "begin")
  # Every folder the install writes into, with the folders above it up to the prefix.
  set(_wendro_candidates)
  foreach(_folder IN LISTS WENDRO_RECORD_FOLDERS)
    while(NOT _folder STREQUAL "" AND NOT _folder STREQUAL ".")
      list(APPEND _wendro_candidates "${_folder}")
      get_filename_component(_folder "${_folder}" DIRECTORY)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES _wendro_candidates)

  # What an earlier install of ours into this prefix made or put there stays ours: a reinstall
  # over it finds those folders present, and a file the earlier version had and this one has
  # not is still removed with the rest.
  set(WENDRO_RECORD_MADE)
  set(WENDRO_RECORD_EARLIER_FILES)
  if(EXISTS "${_wendro_record}")
    file(STRINGS "${_wendro_record}" _lines REGEX "^(file|folder) ")
    foreach(_line IN LISTS _lines)
      if(_line MATCHES "^folder - (.+)$")
        list(APPEND WENDRO_RECORD_MADE "${CMAKE_MATCH_1}")
      elseif(_line MATCHES "^file ([0-9a-f]+) (.+)$")
        list(APPEND WENDRO_RECORD_EARLIER_FILES "${CMAKE_MATCH_2}|${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()
  foreach(_folder IN LISTS _wendro_candidates)
    if(NOT IS_DIRECTORY "${_wendro_root}/${_folder}")
      list(APPEND WENDRO_RECORD_MADE "${_folder}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES WENDRO_RECORD_MADE)
  set(WENDRO_RECORD_CANDIDATES "${_wendro_candidates}")
  return()
endif()

if(NOT WENDRO_RECORD_STEP STREQUAL "end")
  message(FATAL_ERROR "install_record.cmake: WENDRO_RECORD_STEP is '${WENDRO_RECORD_STEP}'")
endif()

set(_wendro_lines)
set(_wendro_installed)
# The manifest names the files below the prefix, without DESTDIR.
foreach(_listed IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  file(RELATIVE_PATH _relative "${CMAKE_INSTALL_PREFIX}" "${_listed}")
  if(_relative MATCHES "^\\.\\./" OR IS_ABSOLUTE "${_relative}")
    message(FATAL_ERROR "install record: ${_listed} is not below ${CMAKE_INSTALL_PREFIX}")
  endif()
  set(_path "${_wendro_root}/${_relative}")
  get_filename_component(_folder "${_relative}" DIRECTORY)
  if(NOT _folder IN_LIST WENDRO_RECORD_CANDIDATES)
    # Otherwise the folder would be left behind by uninstall.sh whenever this install made it.
    message(FATAL_ERROR "install record: ${_relative} is installed into a folder missing from WENDRO_RECORD_FOLDERS")
  endif()
  if(_relative IN_LIST _wendro_installed)
    continue()
  endif()
  file(SHA256 "${_path}" _hash)
  list(APPEND _wendro_installed "${_relative}")
  string(APPEND _wendro_lines "file ${_hash} ${_relative}\n")
endforeach()
foreach(_entry IN LISTS WENDRO_RECORD_EARLIER_FILES)
  string(REPLACE "|" ";" _entry "${_entry}")
  list(GET _entry 0 _relative)
  list(GET _entry 1 _hash)
  if(NOT _relative IN_LIST _wendro_installed AND EXISTS "${_wendro_root}/${_relative}")
    string(APPEND _wendro_lines "file ${_hash} ${_relative}\n")
  endif()
endforeach()

# Deepest first, so that uninstall.sh empties a folder before it tries the one above.
set(_wendro_keyed)
foreach(_folder IN LISTS WENDRO_RECORD_MADE)
  string(REGEX REPLACE "[^/]" "" _slashes "${_folder}")
  string(LENGTH "${_slashes}" _depth)
  math(EXPR _depth "1000 + ${_depth}")
  list(APPEND _wendro_keyed "${_depth}|${_folder}")
endforeach()
list(SORT _wendro_keyed ORDER DESCENDING)
foreach(_entry IN LISTS _wendro_keyed)
  string(REGEX REPLACE "^[0-9]+\\|" "" _folder "${_entry}")
  string(APPEND _wendro_lines "folder - ${_folder}\n")
endforeach()

file(WRITE "${_wendro_record}"
  "# What cmake --install put below this prefix; ${WENDRO_RECORD_LIBDIR}/uninstall.sh removes it.\n${_wendro_lines}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/${WENDRO_RECORD_LIBDIR}/install-record")
message(STATUS "Recorded: ${_wendro_record}")
