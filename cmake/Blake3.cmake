# BLAKE3: the official C implementation, as Debian's librust-blake3-dev ships
# it, compiled into the base half of the core. The x86-64 SIMD variants are C files built with
# their own instruction-set flags; the dispatcher picks one at run time.
# Other processors get the portable code only.
file(GLOB BLAKE3_HEADERS /usr/share/cargo/registry/blake3-*/c/blake3.h)
if(NOT BLAKE3_HEADERS)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev (scripts/deps.sh)")
endif()
list(SORT BLAKE3_HEADERS COMPARE NATURAL ORDER DESCENDING)
list(GET BLAKE3_HEADERS 0 BLAKE3_HEADER)
get_filename_component(BLAKE3_DIR ${BLAKE3_HEADER} DIRECTORY)
message(STATUS "BLAKE3 sources: ${BLAKE3_DIR}")

set(BLAKE3_SOURCES ${BLAKE3_DIR}/blake3.c ${BLAKE3_DIR}/blake3_dispatch.c
    ${BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  list(APPEND BLAKE3_SOURCES ${BLAKE3_DIR}/blake3_sse2.c ${BLAKE3_DIR}/blake3_sse41.c
       ${BLAKE3_DIR}/blake3_avx2.c ${BLAKE3_DIR}/blake3_avx512.c)
  set_source_files_properties(${BLAKE3_DIR}/blake3_sse2.c PROPERTIES COMPILE_OPTIONS "-msse2")
  set_source_files_properties(${BLAKE3_DIR}/blake3_sse41.c PROPERTIES COMPILE_OPTIONS "-msse4.1")
  set_source_files_properties(${BLAKE3_DIR}/blake3_avx2.c PROPERTIES COMPILE_OPTIONS "-mavx2")
  set_source_files_properties(${BLAKE3_DIR}/blake3_avx512.c PROPERTIES
                              COMPILE_OPTIONS "-mavx512f;-mavx512vl")
else()
  target_compile_definitions(tavobase_objects PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2
                             BLAKE3_NO_AVX512)
endif()
# Third-party code: its warnings are not ours to fix.
set_property(SOURCE ${BLAKE3_SOURCES} APPEND PROPERTY COMPILE_OPTIONS -w)
target_sources(tavobase_objects PRIVATE ${BLAKE3_SOURCES})
target_include_directories(tavo_base_usage INTERFACE ${BLAKE3_DIR})
