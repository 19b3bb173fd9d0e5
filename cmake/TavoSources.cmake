# The core library holds every shared subsystem, so that preload, tavo-static
# and the tests link the same code. Sources are picked up by folder: adding a
# file to a subsystem's folder adds it to the build.
#
#   interpose/exports/  the exported C library functions: preload only
#   credmgr/            tavomgr only
#   launcher/           tavo-static only
#   everything else     the core library

set(TAVO_CORE_DIRS common tools clientfs interpose metadata cloud read upload
    cache consolidation posix lib notify twine)

set(TAVO_CORE_SOURCES)
foreach(dir ${TAVO_CORE_DIRS})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  list(APPEND TAVO_CORE_SOURCES ${found})
endforeach()
list(FILTER TAVO_CORE_SOURCES EXCLUDE REGEX "/interpose/exports/")

add_library(tavocore STATIC ${TAVO_CORE_SOURCES})
target_include_directories(tavocore PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tavocore PUBLIC
  Threads::Threads OpenSSL::Crypto OpenSSL::SSL CURL::libcurl
  nlohmann_json::nlohmann_json pugixml PkgConfig::LMDB PkgConfig::ZSTD ${CMAKE_DL_LIBS})

# preload: exports only the interposed C functions, listed one a line in
# interpose/exports/exports.list; the version script is generated from it.
if(NOT TAVO_SANITIZE)
  file(GLOB_RECURSE PRELOAD_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/interpose/exports/*.cpp)
  set(EXPORTS_LIST ${CMAKE_SOURCE_DIR}/interpose/exports/exports.list)
  set(VERSION_SCRIPT ${CMAKE_BINARY_DIR}/preload.map)
  add_custom_command(
    OUTPUT ${VERSION_SCRIPT}
    COMMAND ${CMAKE_COMMAND} -DLIST=${EXPORTS_LIST} -DOUT=${VERSION_SCRIPT}
            -P ${CMAKE_SOURCE_DIR}/cmake/GenVersionScript.cmake
    DEPENDS ${EXPORTS_LIST} ${CMAKE_SOURCE_DIR}/cmake/GenVersionScript.cmake)
  add_custom_target(preload_map DEPENDS ${VERSION_SCRIPT})

  add_library(preload SHARED ${PRELOAD_SOURCES})
  add_dependencies(preload preload_map)
  set_target_properties(preload PROPERTIES PREFIX "" OUTPUT_NAME "preload"
                        LINK_DEPENDS ${VERSION_SCRIPT})
  target_link_libraries(preload PRIVATE
    -Wl,--whole-archive tavocore -Wl,--no-whole-archive
    -static-libstdc++ -static-libgcc
    -Wl,--exclude-libs,ALL -Wl,--version-script=${VERSION_SCRIPT} -Wl,-z,defs)
  target_include_directories(preload PRIVATE ${CMAKE_SOURCE_DIR})
endif()
