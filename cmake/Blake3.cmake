# BLAKE3 from the C sources that Debian's librust-blake3-dev installs; no copy lives in this tree.
file(GLOB _blake3_candidates LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT _blake3_candidates)
list(REVERSE _blake3_candidates)
list(GET _blake3_candidates 0 _blake3_default)
set(BLAKE3_C_DIR "${_blake3_default}" CACHE PATH "Folder with the BLAKE3 C implementation")
if(NOT EXISTS "${BLAKE3_C_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev): ${BLAKE3_C_DIR}")
endif()

add_library(blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
set_target_properties(blake3 PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
target_compile_options(blake3 PRIVATE -w)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  # The hand-written assembly needs no -m flags; the dispatcher picks the widest the CPU has.
  target_sources(blake3 PRIVATE
    ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  target_sources(blake3 PRIVATE ${BLAKE3_C_DIR}/blake3_neon.c)
  target_compile_definitions(blake3 PUBLIC BLAKE3_USE_NEON=1)
else()
  # Each intrinsics file is compiled with only its own instruction-set flag.
  foreach(_variant sse2 sse41 avx2 avx512)
    set(_flags_sse2 -msse2)
    set(_flags_sse41 -msse4.1)
    set(_flags_avx2 -mavx2)
    set(_flags_avx512 -mavx512f -mavx512vl)
    target_sources(blake3 PRIVATE ${BLAKE3_C_DIR}/blake3_${_variant}.c)
    set_source_files_properties(${BLAKE3_C_DIR}/blake3_${_variant}.c PROPERTIES COMPILE_OPTIONS "${_flags_${_variant}}")
  endforeach()
endif()
