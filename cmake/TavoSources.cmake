# The core library holds every shared subsystem, so that preload, tavo-static
# and the tests link the same code. Sources are picked up by folder: adding a
# file to a subsystem's folder adds it to the build.
#
#   interpose/exports/  the exported C library functions: preload only
#   credmgr/            tavomgr only
#   launcher/           tavo-static only
#   everything else     the core library

set(TAVO_CORE_DIRS libc common tools clientfs interpose locks metacache metadata cloud read readers upload
    cache consolidation posix lib notify twine)

set(TAVO_CORE_SOURCES)
foreach(dir ${TAVO_CORE_DIRS})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  list(APPEND TAVO_CORE_SOURCES ${found})
endforeach()
list(FILTER TAVO_CORE_SOURCES EXCLUDE REGEX "/interpose/exports/")

# interpose/exports/exports.list drives the interposer tables: the version
# script, the real-function slots and name table, the generated real_ stubs
# and the pass-through skeleton of the exports.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(EXPORTS_LIST ${CMAKE_SOURCE_DIR}/interpose/exports/exports.list)
set(TAVO_GEN_DIR ${CMAKE_BINARY_DIR}/generated)
set(VERSION_SCRIPT ${TAVO_GEN_DIR}/preload.map)
set(TAVO_GENERATED
  ${VERSION_SCRIPT} ${TAVO_GEN_DIR}/RealFunctions.gen.h ${TAVO_GEN_DIR}/RealFunctions.gen.cpp
  ${TAVO_GEN_DIR}/ExportSkeleton.gen.cpp)
file(MAKE_DIRECTORY ${TAVO_GEN_DIR})
add_custom_command(
  OUTPUT ${TAVO_GENERATED}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/GenInterposers.py ${EXPORTS_LIST} ${TAVO_GEN_DIR}
  DEPENDS ${EXPORTS_LIST} ${CMAKE_SOURCE_DIR}/cmake/GenInterposers.py
  COMMENT "Generating interposer tables from exports.list")
add_custom_target(interposer_tables DEPENDS ${TAVO_GENERATED})

add_library(tavocore STATIC ${TAVO_CORE_SOURCES}
  ${TAVO_GEN_DIR}/RealFunctions.gen.h ${TAVO_GEN_DIR}/RealFunctions.gen.cpp)
add_dependencies(tavocore interposer_tables)
target_include_directories(tavocore PUBLIC ${CMAKE_SOURCE_DIR} ${TAVO_GEN_DIR})
target_link_libraries(tavocore PUBLIC
  Threads::Threads OpenSSL::Crypto OpenSSL::SSL CURL::libcurl
  nlohmann_json::nlohmann_json pugixml PkgConfig::LMDB PkgConfig::ZSTD ${CMAKE_DL_LIBS})

# preload: exports only the interposed C functions, listed one a line in
# interpose/exports/exports.list; the version script is generated from it.
if(NOT TAVO_SANITIZE)
  file(GLOB_RECURSE PRELOAD_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/interpose/exports/*.cpp)
  add_library(preload SHARED ${PRELOAD_SOURCES} ${TAVO_GEN_DIR}/ExportSkeleton.gen.cpp)
  add_dependencies(preload interposer_tables)
  set_target_properties(preload PROPERTIES PREFIX "" OUTPUT_NAME "preload"
                        LINK_DEPENDS ${VERSION_SCRIPT})
  # Only the core's objects that the exports reach are linked, and only the
  # shared libraries those objects call are recorded as needed: every process
  # loads preload, and most of them never touch the cloud layers.
  target_link_libraries(preload PRIVATE
    tavocore -Wl,--as-needed
    # The C++ runtime is linked in, but the unwinder is the system's
    # libgcc_s: glibc unwinds a cancelled thread with it, and the landing
    # pads of our frames must be entered by the same unwinder.
    -static-libstdc++ -shared-libgcc
    -Wl,--exclude-libs,ALL -Wl,--version-script=${VERSION_SCRIPT} -Wl,-z,defs
    # Runnable as a program (the banner): an entry point and, from
    # interpose/exports/startup/Banner.cpp, an .interp section.
    -Wl,-e,InterposerEntryPoint
    # Allocation calls of the core and the static C++ runtime go to the
    # private allocator (interpose/exports/startup/AllocatorBinding.cpp).
    -Wl,--wrap=malloc,--wrap=free,--wrap=realloc,--wrap=calloc,--wrap=posix_memalign
    -Wl,--wrap=malloc_usable_size,--wrap=strdup)
  target_include_directories(preload PRIVATE ${CMAKE_SOURCE_DIR})
endif()

# tavomgr shares no code with the core beyond the protocol layers: its own
# library of the layers it stands on (the S3 protocol, the HTTP transport,
# common and what they call the C library through), so that it links none
# of the file-system core.
set(TAVO_PROTOCOL_DIRS cloud/s3/protocol cloud/gs/protocol cloud/az/protocol cloud/http common tools libc)
set(TAVO_PROTOCOL_SOURCES)
foreach(dir ${TAVO_PROTOCOL_DIRS})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  list(APPEND TAVO_PROTOCOL_SOURCES ${found})
endforeach()
# BLAKE3's sources are compiled into tavocore only (cmake/Blake3.cmake).
list(FILTER TAVO_PROTOCOL_SOURCES EXCLUDE REGEX "/common/Blake3Hash\\.cpp$")
add_library(tavoprotocol STATIC ${TAVO_PROTOCOL_SOURCES} ${TAVO_GEN_DIR}/RealFunctions.gen.cpp)
add_dependencies(tavoprotocol interposer_tables)
target_include_directories(tavoprotocol PUBLIC ${CMAKE_SOURCE_DIR} ${TAVO_GEN_DIR})
target_link_libraries(tavoprotocol PUBLIC
  Threads::Threads OpenSSL::Crypto OpenSSL::SSL CURL::libcurl
  nlohmann_json::nlohmann_json pugixml PkgConfig::LMDB PkgConfig::ZSTD ${CMAKE_DL_LIBS})

# The credentials manager as a library (the tests call its actions in
# process, over tavocore) and the program tavomgr (over tavoprotocol).
file(GLOB CREDMGR_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/credmgr/*.cpp)
list(FILTER CREDMGR_SOURCES EXCLUDE REGEX "/credmgr/main\\.cpp$")
add_library(tavocredmgr STATIC ${CREDMGR_SOURCES})
target_include_directories(tavocredmgr PUBLIC ${CMAKE_SOURCE_DIR} ${TAVO_GEN_DIR})
target_link_libraries(tavocredmgr PUBLIC nlohmann_json::nlohmann_json CURL::libcurl OpenSSL::Crypto)
execute_process(COMMAND git rev-parse --short=9 HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE TAVO_BUILD_HASH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT TAVO_BUILD_HASH)
  set(TAVO_BUILD_HASH 000000000)
endif()
set_source_files_properties(${CMAKE_SOURCE_DIR}/credmgr/BuildInfo.cpp PROPERTIES
                            COMPILE_DEFINITIONS TAVO_BUILD_HASH="${TAVO_BUILD_HASH}")
add_executable(tavomgr ${CMAKE_SOURCE_DIR}/credmgr/main.cpp)
target_link_libraries(tavomgr PRIVATE tavocredmgr tavoprotocol)
